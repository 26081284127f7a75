@ Process entry of the monitor on the target board, and the initial thread's stack and
@ priority that the process image exports for its loader.
    .syntax unified
    .arm

@ Measured with vardo-emu --stats: 496 bytes at the prompt, 80 more per nested script,
@ 816 with scripts nested SOURCE_MAX_DEPTH (4) deep and cp, import and view at the
@ bottom; this leaves more than twice that. An unmapped page lies below the stack.
#define INIT_STACK_SIZE 2048
#define INIT_PRIORITY 11

    .section .text._start, "ax", %progbits
    .global _start
    .type _start, %function
    .balign 4
_start:
    ldr r2, =_initStack
    ldr r3, =_initStackSize
    ldr r3, [r3]
    add sp, r2, r3
    @ Keep the entry's argument and return address for main.
    push {r0, lr}
    mov r0, #0
    ldr r1, =_initPriority
    ldr r1, [r1]
    bl TARN_SetThreadPriority
    pop {r0, lr}
    b main
    .size _start, . - _start
    .ltorg

    .section .rodata._initStackSize, "a", %progbits
    .global _initStackSize
    .type _initStackSize, %object
    .balign 4
_initStackSize:
    .word INIT_STACK_SIZE
    .size _initStackSize, 4

    .section .rodata._initPriority, "a", %progbits
    .global _initPriority
    .type _initPriority, %object
    .balign 4
_initPriority:
    .word INIT_PRIORITY
    .size _initPriority, 4

    .section .stack, "aw", %nobits
    .global _initStack
    .type _initStack, %object
    .balign 8
_initStack:
    .space INIT_STACK_SIZE
    .size _initStack, INIT_STACK_SIZE

    .section .note.GNU-stack, "", %progbits
