/* Added to the default linker script of the static agent (GNU ld, -T with INSERT).
 *
 * A plain link never runs OpenSSL, but start-up reads code and tables spread all over the C
 * and C++ run time, and the kernel maps a file-backed page together with its neighbours (the
 * 64 KiB around each fault). With OpenSSL's sections interleaved among the run time's, those
 * windows carry OpenSSL pages into the resident set. Here OpenSSL's code, read-only data and
 * relocated tables each get a section of their own, starting and ending on a 64 KiB boundary,
 * so no window a plain link touches reaches into them; the first tls:// dial faults in what
 * it needs. The CPU feature probe that libcrypto runs from .init in every program stays with
 * the rest of the code, since it runs anyway. Only the layout changes: no symbol, no code. */

SECTIONS
{
  .text.openssl : ALIGN(0x10000)
  {
    EXCLUDE_FILE(*libcrypto.a:*cpuid.o *libcrypto.a:*armcap.o) *libcrypto.a:*(.text .text.*)
    *libssl.a:*(.text .text.*)
    . = ALIGN(0x10000);
  }
}
INSERT AFTER .text;

SECTIONS
{
  .rodata.openssl : ALIGN(0x10000)
  {
    EXCLUDE_FILE(*libcrypto.a:*cpuid.o *libcrypto.a:*armcap.o) *libcrypto.a:*(.rodata .rodata.*)
    *libssl.a:*(.rodata .rodata.*)
    . = ALIGN(0x10000);
  }
}
INSERT AFTER .rodata;

SECTIONS
{
  .data.rel.ro.openssl : ALIGN(0x10000)
  {
    EXCLUDE_FILE(*libcrypto.a:*cpuid.o *libcrypto.a:*armcap.o) *libcrypto.a:*(.data.rel.ro .data.rel.ro.*)
    *libssl.a:*(.data.rel.ro .data.rel.ro.*)
    . = ALIGN(0x10000);
  }
}
INSERT AFTER .data.rel.ro;
