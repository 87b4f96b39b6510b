# Build rules shared by every folder: the hardening of a network daemon and
# the list of names each shared library exports.

# Hardening: stack protector and stack-clash probes everywhere, checked
# library calls where the compiler optimises (they need it, and the
# sanitizers bring their own checks), read-only relocations bound at start,
# position-independent programs.
option(QLM_HARDEN "Build with stack protection, checked library calls and full RELRO" ON)
if(QLM_HARDEN)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(NOT QLM_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()

# Linking: gold where it is there. Most of a clean build's programs are test
# programs that link the static libraries with their debug information, and
# gold links them in a fraction of GNU ld's time.
option(QLM_GOLD "Link with gold when the toolchain has it" ON)
if(QLM_GOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold" QLM_HAVE_GOLD)
  if(QLM_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# qlm_export_families(<target> <prefix>... [CLASSES <prefix>...]): the shared
# library or plug-in <target> exports only the functions and objects whose
# names begin with one of the prefixes, C names and C++ names (unmangled)
# alike, and the classes whose names begin with a CLASSES prefix, with their
# virtual tables and type information; everything else stays inside it.
function(qlm_export_families target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "CLASSES")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  set(c "")
  set(cxx "")
  foreach(prefix ${ARG_UNPARSED_ARGUMENTS} ${ARG_CLASSES})
    string(APPEND c "    ${prefix}*;\n")
    string(APPEND cxx "      ${prefix}*;\n")
  endforeach()
  foreach(prefix ${ARG_CLASSES})
    string(APPEND c "    _ZT[VIS][0-9]${prefix}*;\n    _ZT[VIS][0-9][0-9]${prefix}*;\n")
  endforeach()
  file(CONFIGURE OUTPUT ${map} CONTENT
"{\n  global:\n${c}    extern \"C++\" {\n${cxx}    };\n  local: *;\n};\n" @ONLY)
  target_link_options(${target} PRIVATE LINKER:--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# qlm_library(<name> SOURCES <file>... [LIBS <lib>...] [PRIVATE <lib>...]
#             EXPORTS <prefix>...): the shared library <name>, which exports
# only the EXPORTS families, and the static library <name>core of the same
# objects for the unit tests, which reach the modules' own functions.
function(qlm_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS;PRIVATE;EXPORTS")
  add_library(${name}obj OBJECT ${ARG_SOURCES})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}obj>)
  add_library(${name}core STATIC $<TARGET_OBJECTS:${name}obj>)
  foreach(t ${name}obj ${name} ${name}core)
    target_include_directories(${t} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${t} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE})
  endforeach()
  qlm_export_families(${name} ${ARG_EXPORTS})
endfunction()
