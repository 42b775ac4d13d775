#!/bin/sh
# links_no_toolkit.sh PROGRAM: fails when PROGRAM loads a GTK, WebKit or indicator library,
# and when its libraries cannot be listed at all (a listing that fails names no library, so it
# would otherwise pass).
set -u
if ! libraries=$(ldd "$1"); then
    echo "ldd could not list the libraries of $1" >&2
    exit 1
fi
if ! printf '%s\n' "$libraries" | grep -q 'libc\.so'; then
    echo "the listing of $1 names no C library:" >&2
    printf '%s\n' "$libraries" >&2
    exit 1
fi
if printf '%s\n' "$libraries" | grep -E 'lib(gtk|gdk|webkit|javascriptcoregtk|ayatana)'; then
    exit 1
fi
exit 0
