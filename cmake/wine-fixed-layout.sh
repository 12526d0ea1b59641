# Sourced first by each script that starts Wine for the tests (cmake/wine-*.sh): runs that
# script again with the kernel's address-space randomisation off, for it and everything it
# starts. Debian's Wine 8 comes without its preloader, the part that holds the low addresses a
# Windows process needs before anything else can land there, and the kernel now places the
# start of a program's heap anywhere in the GiB after it (32 MiB before). Wine's loader lies at
# 0x7d000000, so its heap lands on the page every Windows process maps at 0x7ffe0000 about
# once in 5 000 starts, and that process ends before it runs: "failed to map the shared user
# data: c0000018" in Wine's error channel, CreateProcess failing with error 1359, or a test
# program that ends with 1 and prints nothing. Where the personality cannot be set (a
# container's system-call filter), the tests run as before and say so.
if [ -z "${QV_WINE_FIXED_LAYOUT:-}" ]; then
    export QV_WINE_FIXED_LAYOUT=1
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        exec setarch "$(uname -m)" -R "$0" "$@"
    fi
    echo "(address-space randomisation stays on for Wine: a process start may fail about once in 5 000)" >&2
fi
