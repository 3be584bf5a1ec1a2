// Ends the image's only loaded section on an 8-byte boundary, the image's
// section and file alignment.
//
// lld-link records a section's exact length as its virtual size and rounds
// only the raw size up to the file alignment; the image must have both equal
// so that it maps one to one onto flash. .rdata is merged behind .text, and
// ".rdata$zzzz" sorts after every other .rdata contribution, so this empty,
// 8-byte-aligned contribution is the section's last: it pads the section's
// end to the alignment without adding a byte of its own.
__asm__(".section .rdata$zzzz,\"dr\"\n"
        "\t.p2align 3\n"
        "\t.text\n");
