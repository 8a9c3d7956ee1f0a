# The Linux tool linked statically with musl: one file that runs on every
# distribution, glibc or musl based, and every kernel the code supports,
# with no loader and no shared library. musl holds what the tool needs (no
# name service, no locale) in a few kilobytes, where a static glibc takes
# hundreds. Linked as a static PIE, so that its addresses are still random.
#
# Sets musl_compile_options for every object of such a program, and
# taskprobe_link_musl(TARGET) for each executable.
# 32-bit ARM's musl is that of the hard-float ABI, as Debian's armhf.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(musl_triplet arm-linux-musleabihf)
else()
  set(musl_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
endif()
set(musl_lib /usr/lib/${musl_triplet})
if(NOT EXISTS ${musl_lib}/libc.a)
  message(FATAL_ERROR "no musl for ${CMAKE_SYSTEM_PROCESSOR} in ${musl_lib} (Debian: musl-dev:<arch>)")
endif()

# The compiler's own pieces: its headers (stddef.h and the like), the
# start and end of a program's constructors, and libgcc.
function(compiler_file var what)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${what} OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${var} ${path} PARENT_SCOPE)
endfunction()
compiler_file(compiler_include -print-file-name=include)
compiler_file(crtbegin -print-file-name=crtbeginS.o)
compiler_file(crtend -print-file-name=crtendS.o)
compiler_file(libgcc -print-libgcc-file-name)

# musl's headers instead of glibc's and libstdc++'s: the tool's C++ uses
# the C library alone, and no C++ runtime.
set(musl_compile_options -nostdinc -nostdinc++ "SHELL:-isystem /usr/include/${musl_triplet}"
                         "SHELL:-isystem ${compiler_include}" -fno-threadsafe-statics -fPIE)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  # No C++ runtime, so no exceptions: without them ARM's unwind tables ask
  # for nothing that libgcc alone lacks.
  list(APPEND musl_compile_options -fno-exceptions -fno-unwind-tables)
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # Atomic operations inline: gcc's outlined ones ask, as the program
  # starts, which the CPU has, through glibc's __getauxval, which musl lacks.
  list(APPEND musl_compile_options -mno-outline-atomics)
endif()

# Debian's gcc for 32-bit ARM makes no static PIE of -static-pie: the
# linker is asked for one itself.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(static_pie -Wl,-static -Wl,-pie -Wl,--no-dynamic-linker -Wl,-z,text)
else()
  set(static_pie -static-pie)
endif()

function(taskprobe_link_musl target)
  target_link_options(${target} PRIVATE -nostdlib ${static_pie} ${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${crtbegin})
  # libgcc needs of the C library too: 32-bit ARM's division by zero
  # raises a signal.
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${musl_lib}/libc.a ${libgcc} -Wl,--end-group ${crtend}
                                          ${musl_lib}/crtn.o)
endfunction()
