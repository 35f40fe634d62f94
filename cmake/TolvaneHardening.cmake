# The hardening Debian builds its packages with (the set dpkg-buildflags gives
# with hardening=+all): fortified libc calls, stack protector, format checks,
# position-independent executables, read-only relocations bound at start-up.
# Applied to every Release build, the one the package is made from included.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# The static libraries are thus built with -fPIC, which by itself lets any of their
# functions be replaced at load time and so keeps the compiler from inlining one into
# another (the frame cutter ran at half speed). They only ever go into our own
# programs: nothing is interposed.
add_compile_options(-fno-semantic-interposition)

set(release $<CONFIG:Release>)
# _FORTIFY_SOURCE needs optimisation, which Release has; redefine it cleanly should
# a toolchain set another level.
add_compile_options(
  $<${release}:-U_FORTIFY_SOURCE>
  $<${release}:-D_FORTIFY_SOURCE=2>
  $<${release}:-fstack-protector-strong>
  $<${release}:-fstack-clash-protection>
  $<${release}:-Wformat>
  $<${release}:-Werror=format-security>)
add_link_options(
  $<${release}:-Wl,-z,relro>
  $<${release}:-Wl,-z,now>)
