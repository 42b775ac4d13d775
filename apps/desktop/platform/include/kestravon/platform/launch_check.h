// Whether handing a file to the desktop's default application could start a program rather
// than show a document.
//
// A file that came from a repository is not trusted to be a document: one with an execute bit,
// a launcher (a ".desktop" entry), a script (a "#!" line) or an executable by its content type
// (ELF, DOS/Windows, shared objects, and every type the shared MIME database files under
// executables, scripts of the common languages among them) is shown in the file manager
// instead. Both the name and the first 4 KiB of the content are looked at, so that neither a
// harmless extension nor a harmless start hides the other.
#pragma once

#include <filesystem>

namespace kestravon::platform {

// True also when the file cannot be opened or read: the caller then reveals rather than opens.
[[nodiscard]] bool may_run_as_program(const std::filesystem::path& file);

}  // namespace kestravon::platform
