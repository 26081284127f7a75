@ 64-bit division with remainder: the quotient comes back in r0:r1 and the remainder in
@ r2:r3, which C cannot express, so these wrappers fetch the remainder from a stack slot.
    .syntax unified
    .arm
    .text

.macro divmod64 name, core
    .global \name
    .type \name, %function
    .balign 4
\name:
    push {r4, lr}
    sub sp, sp, #16
    add r12, sp, #8
    str r12, [sp]           @ third argument: where the remainder goes
    bl \core
    ldrd r2, r3, [sp, #8]   @ the remainder, in the same word order as r0:r1
    add sp, sp, #16
    pop {r4, pc}
    .size \name, . - \name
.endm

    divmod64 __aeabi_uldivmod, __vardo_udivmod64
    divmod64 __aeabi_ldivmod, __vardo_sdivmod64

    .section .note.GNU-stack, "", %progbits
