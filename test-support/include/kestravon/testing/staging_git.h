// A git in front of the system's that stages as a slow machine does, for the tests of first
// snapshots too large for one time limit, without a large tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::testing {

// Writes the git program into `folder` and returns its path. A staging command (an "add", or an
// "update-index --add") that would read more than `most_paths` paths never ends, as one add of
// a whole large snapshot outlasts its limit; of the staging commands that take their paths on
// standard input, every `cut_off_every`-th never ends either (0: none), as a run cut off in the
// middle. Each such command only sleeps in the group Git's runner kills at its limit.
inline std::filesystem::path write_staging_git(const std::filesystem::path& folder, int most_paths,
                                               int cut_off_every) {
    const std::filesystem::path git = folder / "staging-git";
    std::string script = R"(#!/bin/sh
dir=.; command=; stdin_paths=no; prev=
for a in "$@"; do
  if [ -z "$command" ]; then
    case "$prev" in -c) prev=; continue;; -C) dir=$a; prev=; continue;; esac
    case "$a" in -c|-C) prev=$a;; *) command=$a;; esac
  elif [ "$a" = --stdin ]; then stdin_paths=yes; fi
done
case "$command" in
  update-index) case " $* " in *" --add "*) ;; *) exec /usr/bin/git "$@";; esac;;
  add) ;;
  *) exec /usr/bin/git "$@";;
esac
if [ $stdin_paths = yes ]; then
  n=$(( $(cat @FOLDER@/staging-commands 2>/dev/null || echo 0) + 1 ))
  echo $n > @FOLDER@/staging-commands
  input=$(mktemp @FOLDER@/staged-paths.XXXXXX); cat > "$input"
  paths=$(tr -cd '\000' < "$input" | wc -c)
  if [ @EVERY@ -gt 0 ] && [ $((n % @EVERY@)) -eq 0 ]; then paths=-1; fi
else
  input=
  paths=$( { /usr/bin/git -C "$dir" ls-files -z -o --exclude-standard
             /usr/bin/git -C "$dir" diff-files --name-only -z; } | tr -cd '\000' | wc -c)
fi
if [ "$paths" -lt 0 ] || [ "$paths" -gt @MOST@ ]; then
  [ -z "$input" ] || rm -f "$input"
  exec sleep 600
fi
if [ -n "$input" ]; then
  /usr/bin/git "$@" < "$input"; status=$?; rm -f "$input"; exit $status
fi
exec /usr/bin/git "$@"
)";
    auto put = [&script](std::string_view key, const std::string& value) {
        for (auto at = script.find(key); at != std::string::npos; at = script.find(key, at)) {
            script.replace(at, key.size(), value);
            at += value.size();
        }
    };
    put("@FOLDER@", quoted(folder));
    put("@EVERY@", std::to_string(cut_off_every));
    put("@MOST@", std::to_string(most_paths));
    write_file(git, script);
    std::filesystem::permissions(git, std::filesystem::perms(0755));
    return git;
}

}  // namespace kestravon::testing
