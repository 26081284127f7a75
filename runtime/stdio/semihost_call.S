@ The semihosting request: SVC 0xAB with r0 the operation and r1 the argument block,
@ answer in r0. 0xAB is the standard's immediate in Thumb state, so this one routine is
@ Thumb code; ARM callers reach it by interworking calls.
    .syntax unified
    .thumb
    .text
    .global vioRequest
    .type vioRequest, %function
    .thumb_func
    .balign 2
vioRequest:
    svc 0xAB
    bx lr
    .size vioRequest, . - vioRequest

    .section .note.GNU-stack, "", %progbits
