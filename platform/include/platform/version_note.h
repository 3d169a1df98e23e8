#pragma once
// An executable's file version, readable without running it: an ELF note
// of owner "Corvane", type 1, whose body is the four numbers as
// little-endian 32-bit words. Use once per executable, at file scope.

#define CRV_VERSION_NOTE(a, b, c, d)                                                                              \
    asm(".pushsection .note.corvane.version,\"a\",@note\n"                                                        \
        ".balign 4\n"                                                                                             \
        ".long 8\n"                                                                                               \
        ".long 16\n"                                                                                              \
        ".long 1\n"                                                                                               \
        ".asciz \"Corvane\"\n"                                                                                    \
        ".balign 4\n"                                                                                             \
        ".long " #a ", " #b ", " #c ", " #d "\n"                                                                  \
        ".popsection\n")
