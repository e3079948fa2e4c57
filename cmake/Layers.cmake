# The desktop program's layers by folder, lowest first (ARCHITECTURE.md's table; a layer's folders
# separated by commas), and the check,
# run once every folder has been read, that no library links a target of a higher layer or the
# speech engine, which the desktop program reaches only as a child process.
set(TOVAMI_LAYER_NAMES support platform "domain and application" infrastructure interface program)
set(TOVAMI_LAYER_FOLDERS
  "core/support"
  "platform"
  "core/domain,core/contracts,core/ports,core/application,models"
  "desktop/infrastructure,telvano"
  "desktop/ui"
  "desktop/internal,desktop/bootstrap,desktop/cmd")

# Sets `out` to the layer's index of `folder` (a path from the project root), or to "" for the
# parts beside the layers (the engine, the text service, tests, tools…).
function(tovami_layer folder out)
  set(index 0)
  set(found "")
  foreach(folders IN LISTS TOVAMI_LAYER_FOLDERS)
    string(REPLACE "," ";" folders "${folders}")
    foreach(f IN LISTS folders)
      if(folder STREQUAL f OR folder MATCHES "^${f}/")
        set(found ${index})
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(tovami_check_layers)
  get_property(names GLOBAL PROPERTY TOVAMI_LIBRARIES)
  set(refused "")
  foreach(name IN LISTS names)
    get_target_property(folder ${name} TOVAMI_FOLDER)
    tovami_layer(${folder} layer)
    if(layer STREQUAL "")
      continue()
    endif()
    set(uses "")
    get_target_property(type ${name} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${name} LINK_LIBRARIES)
      if(direct)
        list(APPEND uses ${direct})
      endif()
    endif()
    get_target_property(public ${name} INTERFACE_LINK_LIBRARIES)
    if(public)
      list(APPEND uses ${public})
    endif()
    list(TRANSFORM uses REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
    list(REMOVE_DUPLICATES uses)
    foreach(used IN LISTS uses)
      if(NOT TARGET ${used})
        continue()
      endif()
      get_target_property(used_folder ${used} TOVAMI_FOLDER)
      if(NOT used_folder)
        continue()
      endif()
      tovami_layer(${used_folder} used_layer)
      list(GET TOVAMI_LAYER_NAMES ${layer} layer_name)
      if(used_layer STREQUAL "" AND (used_folder STREQUAL "speech" OR used_folder MATCHES "^speech/"))
        string(APPEND refused "\n  ${name} (${folder}, the ${layer_name} layer) links ${used} (${used_folder}): "
                              "the desktop program reaches the speech engine only as a child process")
      elseif(NOT used_layer STREQUAL "" AND used_layer GREATER layer)
        list(GET TOVAMI_LAYER_NAMES ${used_layer} used_name)
        string(APPEND refused "\n  ${name} (${folder}, the ${layer_name} layer) links ${used} (${used_folder}, "
                              "the ${used_name} layer): a layer uses only the layers below it")
      endif()
    endforeach()
  endforeach()
  if(refused)
    message(FATAL_ERROR "layer rule (ARCHITECTURE.md, \"Layers\"):${refused}")
  endif()
endfunction()

# Run once the top folder and every folder under it have been read (not when a script only reads
# the table).
if(NOT CMAKE_SCRIPT_MODE_FILE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tovami_check_layers)
endif()
