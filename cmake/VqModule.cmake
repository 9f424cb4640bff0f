# Helpers that build module libraries.
#
# Module code: no exceptions, no RTTI, hidden symbols; only the names on the
# module's export list are visible, and -Bsymbolic binds the module's own
# references to its own definitions, so two modules in one process never bind to
# each other's globals.
set(VQ_MODULE_COMPILE_OPTIONS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)
# The Windows DLL (the engine) keeps the plain flags: the mingw linker does not
# resolve its .def exports against link-time-optimised objects (the export
# table then points nowhere).
if(NOT VQ_WINDOWS)
  list(APPEND VQ_MODULE_COMPILE_OPTIONS -fno-semantic-interposition -fno-math-errno)
endif()
# Inlining across the module's sources: link-time optimisation of the module
# library. The objects carry their machine code too (fat), for the test
# programs that link them directly and for the relocatable object of the
# cross targets. Fused multiply-add stays off in the link-time compilation.
set(VQ_MODULE_LTO OFF)
if(NOT VQ_SANITIZE AND NOT VQ_FUZZ AND NOT VQ_WINDOWS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VQ_MODULE_LTO ON)
  list(APPEND VQ_MODULE_COMPILE_OPTIONS -O3 -flto=1 -ffat-lto-objects)
endif()

# Object library with module flags.
function(vq_module_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${VQ_MODULE_COMPILE_OPTIONS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# vq_add_controller_module(<name> MODEL <model> SOURCES ... DEFINES ...)
# Builds modules/<name>.so from the framework, the run time, the blocks, the
# platform stand-ins and the model sources, and for cross targets also the
# relocatable object modules/<name>.o (ld -r of the same objects).
function(vq_add_controller_module name)
  cmake_parse_arguments(ARG "" "MODEL" "SOURCES;DEFINES" ${ARGN})
  vq_module_objects(${name}_model ${ARG_SOURCES})
  target_compile_definitions(${name}_model PRIVATE ${ARG_DEFINES})
  if(VQ_MODULE_LTO)
    # The descriptor tables and the identity texts (version, build date) stay
    # named objects of the module file, where readers of the file find them:
    # their unit is compiled without link-time optimisation, which would fold
    # them into their users.
    foreach(_src ${ARG_SOURCES})
      if(_src MATCHES "_tables\\.cpp$")
        set_source_files_properties(${_src} TARGET_DIRECTORY ${name}_model
                                    PROPERTIES COMPILE_OPTIONS -fno-lto)
      endif()
    endforeach()
  endif()

  set(_objs $<TARGET_OBJECTS:${name}_model> $<TARGET_OBJECTS:vq_framework>
            $<TARGET_OBJECTS:vq_runtime> $<TARGET_OBJECTS:vq_blocks> $<TARGET_OBJECTS:vq_platform>)

  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  set(VQ_MODEL ${ARG_MODEL})
  configure_file(${PROJECT_SOURCE_DIR}/framework/exports.map.in ${_map} @ONLY)

  add_library(${name} SHARED ${_objs})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${VQ_MODULE_DIR}
                                           LINK_DEPENDS ${_map})
  target_link_options(${name} PRIVATE -Wl,--version-script=${_map} -Wl,-Bsymbolic)
  if(VQ_MODULE_LTO)
    target_link_options(${name} PRIVATE -O3 -flto=1 -ffp-contract=off -fno-semantic-interposition -fno-math-errno)
  endif()
  if(NOT VQ_SANITIZE)
    # Everything a module needs is inside it or in the C and C++ run time.
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  target_link_libraries(${name} PRIVATE m pthread)

  if(CMAKE_CROSSCOMPILING)
    set(_reloc ${VQ_MODULE_DIR}/${name}.o)
    add_custom_command(OUTPUT ${_reloc}
      COMMAND ${CMAKE_LINKER} -r -o ${_reloc} ${_objs}
      # The object files themselves, so that a changed source relinks it (a
      # dependency on an object library's name orders the builds only).
      DEPENDS ${_objs}
      COMMAND_EXPAND_LISTS
      COMMENT "Relocatable module ${name}.o")
    add_custom_target(${name}_reloc ALL DEPENDS ${_reloc})
  endif()
endfunction()
