# Run by `cmake --install` twice. With KESTRAVON_LINK_STEP "check", before anything is copied:
# fails when <prefix>/lib/kestravon or <prefix>/bin/kestravon-desktop holds anything but a
# symbolic link, since such a path belongs to someone else and is left as it is. With "link",
# once the release folder KESTRAVON_RELEASE_FOLDER is in place: points the install link at it and
# the program's link at the application through the install link. Each link is made under a
# temporary name and renamed over the old one, so that the path names a release at every moment.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(install_link "${prefix}/lib/kestravon")
set(program_link "${prefix}/bin/kestravon-desktop")

function(kestravon_refuse_other link)
    if(EXISTS "${link}" AND NOT IS_SYMLINK "${link}")
        message(FATAL_ERROR "${link} is not a symbolic link; it was left as it is")
    endif()
endfunction()

function(kestravon_point_link link target)
    get_filename_component(folder "${link}" DIRECTORY)
    get_filename_component(name "${link}" NAME)
    file(MAKE_DIRECTORY "${folder}")
    set(temporary "${folder}/.${name}.link-install")
    file(REMOVE "${temporary}")
    file(CREATE_LINK "${target}" "${temporary}" SYMBOLIC)
    file(RENAME "${temporary}" "${link}")
    message(STATUS "Linking: ${link} -> ${target}")
endfunction()

kestravon_refuse_other("${install_link}")
kestravon_refuse_other("${program_link}")
if(KESTRAVON_LINK_STEP STREQUAL "link")
    kestravon_point_link("${install_link}" "${KESTRAVON_RELEASE_FOLDER}")
    kestravon_point_link("${program_link}" "../lib/kestravon/kestravon-desktop")
endif()
