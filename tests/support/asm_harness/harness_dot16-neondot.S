// int32_t harness_dot16_sdot(const int8_t* a, const int8_t* b): the dot-product twin of harness_dot16.
        .text
        .p2align 2
        .global harness_dot16_sdot
        .hidden harness_dot16_sdot
        .type   harness_dot16_sdot, %function
harness_dot16_sdot:
        ld1     {v0.16b}, [x0]
        ld1     {v1.16b}, [x1]
        movi    v2.4s, #0
        sdot    v2.4s, v0.16b, v1.16b
        addv    s2, v2.4s
        fmov    w0, s2
        ret
        .size   harness_dot16_sdot, . - harness_dot16_sdot

        .section .note.GNU-stack, "", %progbits
