// Tiny kernels that prove the assembly test harness: one that keeps every rule, and one per fault the
// harness must catch. Each sums bytes like the clean one, so a fault shows only through the harness.

        .macro  kernel name
        .text
        .p2align 2
        .global \name
        .hidden \name
        .type   \name, %function
\name:
        .endm

        .macro  end_kernel name
        .size   \name, . - \name
        .endm

// acc += src[0 .. count) for src in x0 and count in x1 (both consumed).
        .macro  add_bytes acc
        cbz     x1, 2f
1:      ldrb    w9, [x0], #1
        add     \acc, \acc, x9
        subs    x1, x1, #1
        b.ne    1b
2:
        .endm

// count (x2) bytes from src (x1) to dst (x0), all three consumed.
        .macro  copy_bytes
        cbz     x2, 2f
1:      ldrb    w9, [x1], #1
        strb    w9, [x0], #1
        subs    x2, x2, #1
        b.ne    1b
2:
        .endm

// x0 = acc + first stack argument - second, read at sp + offset.
        .macro  finish acc, offset
        ldp     x9, x10, [sp, #\offset]
        add     x0, \acc, x9
        sub     x0, x0, x10
        .endm

// int64_t harness_sum_bytes(const uint8_t* src, int64_t count, int64_t, int64_t, int64_t, int64_t,
//                           int64_t, int64_t, int64_t plus, int64_t minus)
// sum of src[0 .. count) + plus - minus. Keeps its running sum in x19 and a copy in d8, both saved.
kernel harness_sum_bytes
        stp     x19, x20, [sp, #-32]!
        str     d8, [sp, #16]
        mov     x19, #0
        add_bytes x19
        finish  x19, 32                         // above the 32 bytes saved
        fmov    d8, x0
        fmov    x0, d8
        ldr     d8, [sp, #16]
        ldp     x19, x20, [sp], #32
        ret
end_kernel harness_sum_bytes

// The same code under a prototype that declares count as int32_t: it reads the whole x1.
        .global harness_fault_wide_count
        .hidden harness_fault_wide_count
        .set    harness_fault_wide_count, harness_sum_bytes

// Uses x19 without saving it.
kernel harness_fault_clobber_x19
        mov     x19, #0
        add_bytes x19
        finish  x19, 0
        ret
end_kernel harness_fault_clobber_x19

// Uses d8 without saving it.
kernel harness_fault_clobber_d8
        mov     x11, #0
        add_bytes x11
        finish  x11, 0
        fmov    d8, x0
        ret
end_kernel harness_fault_clobber_d8

// Reads one byte past its input.
kernel harness_fault_read_past_end
        mov     x11, #0
        add     x1, x1, #1
        add_bytes x11
        finish  x11, 0
        ret
end_kernel harness_fault_read_past_end

// Reads its two stack arguments one slot too high.
kernel harness_fault_stack_slot
        mov     x11, #0
        add_bytes x11
        finish  x11, 8
        ret
end_kernel harness_fault_stack_slot

// Accumulates into x11 without clearing it first.
kernel harness_fault_uncleared_register
        add_bytes x11
        finish  x11, 0
        ret
end_kernel harness_fault_uncleared_register

// Returns with sp 16 bytes lower than it came.
kernel harness_fault_moves_sp
        mov     x11, #0
        add_bytes x11
        finish  x11, 0
        sub     sp, sp, #16
        ret
end_kernel harness_fault_moves_sp

// int64_t harness_weigh_args(int64_t a1, ..., int64_t a16): sum of k * ak, so every argument must
// arrive in its own place.
kernel harness_weigh_args
        mov     x9, #0
        .irp    k, 0, 1, 2, 3, 4, 5, 6, 7
        mov     x10, #(\k + 1)
        madd    x9, x\k, x10, x9
        .endr
        .irp    k, 0, 1, 2, 3, 4, 5, 6, 7
        ldr     x11, [sp, #(8 * \k)]
        mov     x10, #(\k + 9)
        madd    x9, x11, x10, x9
        .endr
        mov     x0, x9
        ret
end_kernel harness_weigh_args

// void harness_copy_bytes(uint8_t* dst, const uint8_t* src, int64_t count)
kernel harness_copy_bytes
        copy_bytes
        ret
end_kernel harness_copy_bytes

// Copies, then writes one byte past the end of dst.
kernel harness_fault_write_past_end
        copy_bytes
        strb    wzr, [x0]
        ret
end_kernel harness_fault_write_past_end

// int32_t harness_dot16(const int8_t* a, const int8_t* b): the dot product of 16 signed bytes, the plain
// twin (the dot-product twin is harness_dot16_sdot).
kernel harness_dot16
        ld1     {v0.16b}, [x0]
        ld1     {v1.16b}, [x1]
        smull   v2.8h, v0.8b, v1.8b
        smull2  v3.8h, v0.16b, v1.16b
        saddlp  v2.4s, v2.8h
        sadalp  v2.4s, v3.8h
        addv    s2, v2.4s
        fmov    w0, s2
        ret
end_kernel harness_dot16

        .section .note.GNU-stack, "", %progbits
