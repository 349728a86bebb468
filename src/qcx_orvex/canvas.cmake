# orvex_canvas: the tiled canvas of stitched segments (BlockImage, ImageTile),
# its tile files (TileStore) and the mapping of barcodes onto canvases with
# de-duplication (MapBarcode), and the stitched segments with their pair
# stitch (StitchedImg).
file(GLOB ORVEX_CANVAS_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/BlockImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageTile*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TileStore*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MapBarcode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StitchedImg.cpp)
add_library(orvex_canvas STATIC ${ORVEX_CANVAS_SOURCES})
target_link_libraries(orvex_canvas PUBLIC orvex_geometry orvex_imageio orvex_foundation ${OpenCV_LIBS})
if(TARGET orvex_features)
  target_link_libraries(orvex_canvas PUBLIC orvex_features)
endif()
