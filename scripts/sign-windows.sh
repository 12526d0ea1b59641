#!/usr/bin/env bash
# Signs Windows programs in place with the configured code-signing certificate; does nothing
# without one. Used by scripts/build-windows.sh for the program and the installer, and by the
# installer's build for Uninstall.exe (scripts/finalize-uninstaller.sh).
#   QV_SIGN_CERT  code-signing certificate (PEM or DER), or a PKCS#12 file (.p12/.pfx)
#   QV_SIGN_KEY   its private key (PEM or DER); not used with a PKCS#12 file
#   QV_SIGN_PASS  the key's or PKCS#12 file's password, if it has one
#   QV_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping service, so signatures outlive the certificate
set -euo pipefail
[ -n "${QV_SIGN_CERT:-}" ] || exit 0
for file in "$@"; do
    args=(sign -h sha256 -n "QV Norvane" -in "$file" -out "$file.signed")
    case "$QV_SIGN_CERT" in
        *.p12 | *.pfx) args+=(-pkcs12 "$QV_SIGN_CERT") ;;
        *) args+=(-certs "$QV_SIGN_CERT" -key "${QV_SIGN_KEY:?QV_SIGN_KEY is needed with QV_SIGN_CERT}") ;;
    esac
    if [ -n "${QV_SIGN_PASS:-}" ]; then args+=(-pass "$QV_SIGN_PASS"); fi
    if [ -n "${QV_SIGN_TIMESTAMP_URL:-}" ]; then args+=(-ts "$QV_SIGN_TIMESTAMP_URL"); fi
    rm -f "$file.signed"
    osslsigncode "${args[@]}" >/dev/null
    mv "$file.signed" "$file"
done
