cmake_minimum_required(VERSION 3.25)
# cmake -DBRISKO_SOURCE_DIR=... -P LayerSourcesTest.cmake: a layer's library builds the files of
# its own folder only; a file of another folder, a subfolder or one reached through ".." is
# refused, and the layers' closures are read as the list orders them.
include(${BRISKO_SOURCE_DIR}/cmake/Layers.cmake)

function(expect what got wanted)
  if(NOT "${got}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${what}: got '${got}', wanted '${wanted}'")
  endif()
endfunction()

brisko_layer_misplaced(/s core out /s/core/App.cpp /s/core/./modLog.cpp)
expect("own files" "${out}" "")
brisko_layer_misplaced(/s core out /s/core/App.cpp /s/core/../reporting/clsForward.cpp /s/reporting/x.cpp
  /s/core/sub/y.cpp)
expect("other folders' files" "${out}" "/s/core/../reporting/clsForward.cpp;/s/reporting/x.cpp;/s/core/sub/y.cpp")
brisko_layer_misplaced(/s ui out /s/ui/Wiring.cpp /s/ui/settings/GeneralPane.cpp)
expect("a subfolder is another layer's" "${out}" "/s/ui/settings/GeneralPane.cpp")
brisko_layer_misplaced(/s . out /s/main.cpp /s/core/App.cpp)
expect("the program's own folder" "${out}" "/s/core/App.cpp")

brisko_layer_closure("${BRISKO_LAYERS}" splitter out)
list(SORT out)
expect("the splitter's closure" "${out}" "core;listmaker;platform;splitter;windows")
brisko_layer_closure("${BRISKO_LAYERS}" settings out)
if("scripting" IN_LIST out OR "ui" IN_LIST out)
  message(FATAL_ERROR "settings closure holds a layer beside or above it: ${out}")
endif()
