# Each library target sees only its own headers and those of the targets it links: its headers are
# offered through a folder of its own in the build tree that holds just a link to its source
# folder, never the source tree's root (which would show every other folder's headers too). An
# #include of a folder the target may not use then fails to compile.
#
# obrinth_own_headers(target relative_folder), e.g. (dur_id_ave_core dur_id_ave/core): the target's
# sources and its users include "dur_id_ave/core/x.hpp".
function(obrinth_own_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/own_headers/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC COPY_ON_ERROR)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
