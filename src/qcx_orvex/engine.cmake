# orvex_engine: the engine object OrvexInner, one source file per concern
# (inner_*.cpp). A stage adds its operation file here by name pattern.
file(GLOB ORVEX_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/inner_*.cpp)
add_library(orvex_engine STATIC ${ORVEX_ENGINE_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/RuntimeSettingsText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SyncCanvas.cpp)
target_include_directories(orvex_engine PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(orvex_engine PUBLIC orvex_foundation ${OpenCV_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
# The stages below the engine, as far as they are built.
foreach(stage orvex_imageio orvex_geometry orvex_akaze orvex_features orvex_canvas)
  if(TARGET ${stage})
    target_link_libraries(orvex_engine PUBLIC ${stage})
  endif()
endforeach()
