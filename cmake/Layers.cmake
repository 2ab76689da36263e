# The layers of src/, bottom up: one entry a layer, "<name> <folder> <qt> <uses>...".
#   name    the layer; its library is brisko_<name> (the program's own layer, main, has none)
#   folder  its folder under src/ ("." for src/ itself); a file belongs to the layer of its folder
#   qt      "widgets" where it may use Qt Widgets, else "-"
#   uses    the layers whose headers it may include; "*" for every layer listed before it
# The compiler is handed, for each layer, an include folder that holds only the folders of the
# layers it uses and of those they use (headers include their own), so that an include up the
# map does not build; tests/tools/layers_test reads the same list for its include and link checks.
set(BRISKO_LAYERS
  "platform     platform      -        "
  "listmaker    listmaker     -        platform"
  "core         core          -        platform listmaker"
  "dns          dns           -        platform core"
  "parsing      parsing       -        platform core dns"
  "classifiers  classifiers   -        platform core dns parsing"
  "rating       rating        -        platform core dns parsing classifiers"
  "relay        relay         -        platform core dns parsing classifiers rating"
  "reporting    reporting     -        platform core dns parsing classifiers rating"
  "windows      ui/windows    widgets  platform core"
  "splitter     ui/splitter   widgets  windows"
  "scripting    ui/scripting  widgets  platform core dns parsing classifiers rating relay reporting windows"
  "settings     ui/settings   widgets  platform core dns parsing classifiers rating relay reporting windows splitter"
  "ui           ui            widgets  *"
  "main         .             -        *"
)

# brisko_layer_fields(<entry> <name-var> <folder-var> <qt-var> <uses-var>)
function(brisko_layer_fields entry name_var folder_var qt_var uses_var)
  string(STRIP "${entry}" entry)
  string(REGEX REPLACE "[ \t]+" ";" fields "${entry}")
  list(POP_FRONT fields name folder qt)
  set(${name_var} ${name} PARENT_SCOPE)
  set(${folder_var} ${folder} PARENT_SCOPE)
  set(${qt_var} ${qt} PARENT_SCOPE)
  set(${uses_var} "${fields}" PARENT_SCOPE)
endfunction()

# brisko_layer_closure(<layers-list> <name> <out-var>): the layer and every layer it uses, near
# or far, as the list (one entry a layer, in the form above) orders them.
function(brisko_layer_closure layers name out_var)
  set(before "")
  set(direct "")
  set(found FALSE)
  foreach(entry IN LISTS layers)
    brisko_layer_fields("${entry}" n f q u)
    if(n STREQUAL name)
      set(direct "${u}")
      set(found TRUE)
      break()
    endif()
    list(APPEND before ${n})
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "No layer named ${name}")
  endif()
  if(direct STREQUAL "*")
    set(${out_var} ${before} ${name} PARENT_SCOPE)
    return()
  endif()
  set(closure ${name})
  foreach(used IN LISTS direct)
    if(NOT used IN_LIST before)
      message(FATAL_ERROR "Layer ${name} uses ${used}, which is not listed before it")
    endif()
    brisko_layer_closure("${layers}" ${used} far)
    list(APPEND closure ${far})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(${out_var} ${closure} PARENT_SCOPE)
endfunction()

# brisko_layer_folder_of(<layers-list> <name> <out-var>)
function(brisko_layer_folder_of layers name out_var)
  foreach(entry IN LISTS layers)
    brisko_layer_fields("${entry}" n f q u)
    if(n STREQUAL name)
      set(${out_var} ${f} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "No layer named ${name}")
endfunction()

# brisko_layer_misplaced(<src-dir> <folder> <out-var> <file>...): the files, absolute, that do not
# stand in the folder itself (a file of a subfolder is another layer's).
function(brisko_layer_misplaced src folder out_var)
  set(misplaced "")
  if(folder STREQUAL ".")
    set(home "${src}")
  else()
    set(home "${src}/${folder}")
  endif()
  cmake_path(NORMAL_PATH home)
  foreach(file IN LISTS ARGN)
    cmake_path(NORMAL_PATH file OUTPUT_VARIABLE normal)
    cmake_path(GET normal PARENT_PATH parent)
    if(NOT parent STREQUAL home)
      list(APPEND misplaced ${file})
    endif()
  endforeach()
  set(${out_var} "${misplaced}" PARENT_SCOPE)
endfunction()

# brisko_layer_target(<target> <layer>): the target is built as the layer: its sources must
# stand in the layer's folder, and its include folder holds only the folders it may use.
function(brisko_layer_target target layer)
  set(src ${CMAKE_SOURCE_DIR}/src)
  brisko_layer_folder_of("${BRISKO_LAYERS}" ${layer} folder)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(absolute "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    list(APPEND absolute ${source})
  endforeach()
  brisko_layer_misplaced(${src} ${folder} misplaced ${absolute})
  if(misplaced)
    message(FATAL_ERROR "${target} is the layer ${layer} (src/${folder}/) but builds files of other folders: "
      "${misplaced}")
  endif()
  brisko_layer_closure("${BRISKO_LAYERS}" ${layer} closure)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  if(NOT EXISTS ${root})
    file(MAKE_DIRECTORY ${root})
    # Shorter folders first: a folder linked whole holds its subfolders (ui holds ui/windows).
    set(folders "")
    foreach(used IN LISTS closure)
      brisko_layer_folder_of("${BRISKO_LAYERS}" ${used} used_folder)
      if(NOT used_folder STREQUAL ".")
        list(APPEND folders ${used_folder})
      endif()
    endforeach()
    list(SORT folders)
    set(linked "")
    foreach(used_folder IN LISTS folders)
      set(within FALSE)
      foreach(done IN LISTS linked)
        string(FIND "${used_folder}/" "${done}/" at)
        if(at EQUAL 0)
          set(within TRUE)
        endif()
      endforeach()
      if(within)
        continue()
      endif()
      cmake_path(GET used_folder PARENT_PATH parent)
      if(parent)
        file(MAKE_DIRECTORY ${root}/${parent})
      endif()
      file(CREATE_LINK ${src}/${used_folder} ${root}/${used_folder} SYMBOLIC)
      list(APPEND linked ${used_folder})
    endforeach()
  endif()
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# brisko_layer_roots_reset(): the include folders are made anew at each configure, from the list.
function(brisko_layer_roots_reset)
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/layers)
endfunction()
