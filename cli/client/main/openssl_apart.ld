/* Added to the default linker script of the static agent (GNU ld, -T with INSERT).
 *
 * A plain link never runs OpenSSL, but start-up reads code and tables spread all over the
 * C and C++ run time, and the kernel maps a file-backed page with its neighbours (64 KiB
 * around each fault). With OpenSSL's sections interleaved among the run time's, every such
 * window carries OpenSSL pages into the resident set. Gathering them into sections of their
 * own, after the rest, keeps them out of the windows a plain link touches; what the first
 * tls:// dial needs is faulted in then. Only the layout changes: no symbol, no code. */

SECTIONS
{
  .text.openssl : { *libcrypto.a:*(.text .text.*) *libssl.a:*(.text .text.*) }
}
INSERT AFTER .text;

SECTIONS
{
  .rodata.openssl : { *libcrypto.a:*(.rodata .rodata.*) *libssl.a:*(.rodata .rodata.*) }
}
INSERT AFTER .rodata;

SECTIONS
{
  .data.rel.ro.openssl : { *libcrypto.a:*(.data.rel.ro .data.rel.ro.*) *libssl.a:*(.data.rel.ro .data.rel.ro.*) }
}
INSERT AFTER .data.rel.ro;
