// void nolk_abi_trampoline(AbiFrame* frame) -- see abi_frame.h and abi_call.h.
// Fills the registers and stack slots from the frame, calls frame->fn, and records the callee-saved
// registers, sp, x29 and the stack slots as the kernel left them. The frame address and the stack
// pointer to return to are kept in memory, not in registers, so a kernel that breaks any register
// (sp and x29 included) is still reported rather than crashing the test.

        .text
        .p2align 2
        .global nolk_abi_trampoline
        .hidden nolk_abi_trampoline
        .type   nolk_abi_trampoline, %function
nolk_abi_trampoline:
        stp     x29, x30, [sp, #-160]!
        mov     x29, sp
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]

        sub     sp, sp, #96                     // argument slots 9-16 and four guard words
        adrp    x9, abi_current_frame
        str     x0, [x9, :lo12:abi_current_frame]
        mov     x10, sp
        add     x11, x0, #384
        str     x29, [x11, #0]                  // fp_before
        str     x10, [x11, #272]                // sp_before

        add     x11, x0, #80                    // stack words
        ldp     x12, x13, [x11, #0]
        stp     x12, x13, [sp, #0]
        ldp     x12, x13, [x11, #16]
        stp     x12, x13, [sp, #16]
        ldp     x12, x13, [x11, #32]
        stp     x12, x13, [sp, #32]
        ldp     x12, x13, [x11, #48]
        stp     x12, x13, [sp, #48]
        ldp     x12, x13, [x11, #64]
        stp     x12, x13, [sp, #64]
        ldp     x12, x13, [x11, #80]
        stp     x12, x13, [sp, #80]

        add     x11, x0, #176                   // v8-v15, full width
        ldp     q8, q9, [x11, #0]
        ldp     q10, q11, [x11, #32]
        ldp     q12, q13, [x11, #64]
        ldp     q14, q15, [x11, #96]
        add     x11, x0, #304                   // x19-x28
        ldp     x19, x20, [x11, #0]
        ldp     x21, x22, [x11, #16]
        ldp     x23, x24, [x11, #32]
        ldp     x25, x26, [x11, #48]
        ldp     x27, x28, [x11, #64]

        ldr     x8, [x0, #8]                    // junk into the scratch registers
        dup     v0.2d, x8
        mov     v1.16b, v0.16b
        mov     v2.16b, v0.16b
        mov     v3.16b, v0.16b
        mov     v4.16b, v0.16b
        mov     v5.16b, v0.16b
        mov     v6.16b, v0.16b
        mov     v7.16b, v0.16b
        mov     v16.16b, v0.16b
        mov     v17.16b, v0.16b
        mov     v18.16b, v0.16b
        mov     v19.16b, v0.16b
        mov     v20.16b, v0.16b
        mov     v21.16b, v0.16b
        mov     v22.16b, v0.16b
        mov     v23.16b, v0.16b
        mov     v24.16b, v0.16b
        mov     v25.16b, v0.16b
        mov     v26.16b, v0.16b
        mov     v27.16b, v0.16b
        mov     v28.16b, v0.16b
        mov     v29.16b, v0.16b
        mov     v30.16b, v0.16b
        mov     v31.16b, v0.16b
        mov     x9, x8
        mov     x10, x8
        mov     x11, x8
        mov     x12, x8
        mov     x13, x8
        mov     x14, x8
        mov     x15, x8
        mov     x17, x8

        ldr     x16, [x0, #0]                   // the kernel
        ldp     x6, x7, [x0, #64]
        ldp     x4, x5, [x0, #48]
        ldp     x2, x3, [x0, #32]
        ldp     x0, x1, [x0, #16]
        blr     x16

        adrp    x9, abi_current_frame
        ldr     x10, [x9, :lo12:abi_current_frame]
        add     x11, x10, #384
        str     x0, [x11, #8]                   // result
        mov     x12, sp
        str     x12, [x11, #256]                // after_sp
        str     x29, [x11, #264]                // after_fp
        add     x11, x10, #400                  // after_x
        stp     x19, x20, [x11, #0]
        stp     x21, x22, [x11, #16]
        stp     x23, x24, [x11, #32]
        stp     x25, x26, [x11, #48]
        stp     x27, x28, [x11, #64]
        add     x11, x10, #480                  // after_d
        stp     d8, d9, [x11, #0]
        stp     d10, d11, [x11, #16]
        stp     d12, d13, [x11, #32]
        stp     d14, d15, [x11, #48]

        add     x11, x10, #656
        ldr     x12, [x11]
        mov     sp, x12                         // the stack pointer the kernel should have kept
        add     x11, x10, #544                  // after_stack
        ldp     x12, x13, [sp, #0]
        stp     x12, x13, [x11, #0]
        ldp     x12, x13, [sp, #16]
        stp     x12, x13, [x11, #16]
        ldp     x12, x13, [sp, #32]
        stp     x12, x13, [x11, #32]
        ldp     x12, x13, [sp, #48]
        stp     x12, x13, [x11, #48]
        ldp     x12, x13, [sp, #64]
        stp     x12, x13, [x11, #64]
        ldp     x12, x13, [sp, #80]
        stp     x12, x13, [x11, #80]

        add     sp, sp, #96
        ldp     d8, d9, [sp, #96]
        ldp     d10, d11, [sp, #112]
        ldp     d12, d13, [sp, #128]
        ldp     d14, d15, [sp, #144]
        ldp     x19, x20, [sp, #16]
        ldp     x21, x22, [sp, #32]
        ldp     x23, x24, [sp, #48]
        ldp     x25, x26, [sp, #64]
        ldp     x27, x28, [sp, #80]
        ldp     x29, x30, [sp], #160
        ret
        .size   nolk_abi_trampoline, . - nolk_abi_trampoline

        .bss
        .p2align 3
abi_current_frame:
        .zero   8

        .section .note.GNU-stack, "", %progbits
