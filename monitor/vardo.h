// Process start-up.
#pragma once

// Start-up: identity, request buffer, title service, device ID, title count, cwd.
// 0 when the monitor is ready for commands, else the failing step's code.
int vardoCmdInit(void);
