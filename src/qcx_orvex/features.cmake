# orvex_features: per-frame records (InfoOfImg, ContourInfo), contour
# descriptors, the contour, cut and line features of a frame and the match
# state of a frame pair (FeatureOperation, MatchInfo), the barcode
# correspondence between frames (BarcodeCorrespondence).
file(GLOB ORVEX_FEATURES_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/InfoOfImg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ContourInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FeatureOperation*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MatchInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BarcodeCorrespondence.cpp)
add_library(orvex_features STATIC ${ORVEX_FEATURES_SOURCES})
target_link_libraries(orvex_features PUBLIC orvex_geometry orvex_foundation ${OpenCV_LIBS})
