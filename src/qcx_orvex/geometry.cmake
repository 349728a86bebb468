# orvex_geometry: plain-value geometry (Tools), RANSAC warp estimation
# (ransac) and warp fitting from matched points (WarpMatFilter).
add_library(orvex_geometry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ransac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WarpMatFilter.cpp)
target_link_libraries(orvex_geometry PUBLIC orvex_foundation ${OpenCV_LIBS})
