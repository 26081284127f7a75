@ Data accesses for the debugger's watchpoints, each at a label of its own, on two
@ words with a neighbour before them: a word store, a word load, a load multiple whose
@ base register is also loaded (first, so that an access abandoned part-way would leave
@ it changed), and a store multiple that runs from the neighbour into them; then a
@ read-only word loaded twice. Ends with SYS_EXIT through vioRequest.
    .syntax unified
    .arm
    .text
    .global main
    .type main, %function
main:
    push {r4, lr}
    ldr r4, =watched
    mov r2, #7
    .global storeWord
storeWord:
    str r2, [r4]
    .global loadWord
loadWord:
    ldr r3, [r4]
    mov r1, r4
    .global loadMultiple
loadMultiple:
    ldm r1, {r1, r2}
    sub r0, r4, #4
    mov r2, #0x11
    mov r3, #0x22
    .global storeMultiple
storeMultiple:
    stm r0, {r2, r3}
    @ A constant read twice by the same code: translated (its load perhaps folded in)
    @ before a watch on it is set between the calls.
    bl readConstant
    .global betweenReads
betweenReads:
    bl readConstant
    mov r0, #0
    pop {r4, pc}
    .size main, . - main
    .ltorg

    @ A load from a fixed address (pc-relative), which a translation may fold in.
    .type readConstant, %function
readConstant:
    .global loadConstant
loadConstant:
    ldr r3, fixed
    bx lr
    .global fixed
fixed:
    .word 0xcafef00d
    .size readConstant, . - readConstant

    .data
    .balign 4
    .global neighbour
neighbour:
    .word 0x0badf00d
    .global watched
watched:
    .word 0x01020304, 0x05060708

    .section .note.GNU-stack, "", %progbits
