@ Kernel calls of the TARN kernel: each routine is the trap word for its call number
@ followed by a return. Arguments and the result travel as in an ordinary call.
    .syntax unified
    .arm
    .text

.macro tarn_call name, number
    .global \name
    .type \name, %function
    .balign 4
\name:
    .inst 0xE6000010 | (\number << 5)
    bx lr
    .size \name, . - \name
.endm

    tarn_call TARN_GetProcessId, 4
    tarn_call TARN_SetThreadPriority, 9
    tarn_call TARN_Alloc, 24
    tarn_call TARN_AllocAligned, 25
    tarn_call TARN_Free, 26
    tarn_call TARN_Open, 28
    tarn_call TARN_Close, 29
    tarn_call TARN_Read, 30
    tarn_call TARN_Write, 31
    tarn_call TARN_Seek, 32
    tarn_call TARN_Ioctl, 33
    tarn_call TARN_Ioctlv, 34
    tarn_call TARN_SetUid, 43
    tarn_call TARN_SetGid, 45

    .section .note.GNU-stack, "", %progbits
