@ Entry of the test guests: a stack of their own, main, then SYS_EXIT with the status
@ (0 as a normal application exit, anything else as a run-time error).
    .syntax unified
    .arm
    .section .text._start, "ax", %progbits
    .global _start
    .type _start, %function
_start:
    ldr sp, =guest_stack + 16384
    bl main
    cmp r0, #0
    ldreq r1, =0x20026
    ldrne r1, =0x20023
    mov r0, #0x18
    bl vioRequest
1:  b 1b
    .size _start, . - _start
    .ltorg

    .section .bss.guest_stack, "aw", %nobits
    .balign 8
guest_stack:
    .space 16384

    .section .note.GNU-stack, "", %progbits
