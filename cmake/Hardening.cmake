# Hardening of every build that is not a sanitizer or fuzz build, as Debian
# builds its own packages: stack protector and stack-clash checks, full RELRO
# with immediate binding (the GOT is read-only once the program runs), and in
# optimised builds the checked variants of the libc string and memory
# functions (_FORTIFY_SOURCE needs the optimiser) plus line tables (-g1) that
# the package moves into its debug-symbol package.
# `hardening-check build/cmd/tmx_orvel/tmx_orvel` shows the result.
if(TMX_SANITIZE STREQUAL "" AND NOT TMX_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  add_link_options(-Wl,-z,relro,-z,now)
  set(tmx_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${tmx_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_compile_options("$<$<CONFIG:Release,MinSizeRel>:-g1>")
endif()
