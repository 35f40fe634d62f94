# The hardening Debian builds its packages with (the set dpkg-buildflags gives
# with hardening=+all): fortified libc calls, stack protector, format checks,
# position-independent executables, read-only relocations bound at start-up.
# Applied to every Release build, the one the package is made from included.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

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
