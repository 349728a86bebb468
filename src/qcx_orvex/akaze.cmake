# orvex_akaze: the newAKAZE keypoint detector and descriptor, the keypoint
# matching with its geometric filters, and the keypoint matcher with its
# caches. Matching uses RANSAC and the polygon helpers (orvex_geometry) and
# the quad (orvex_foundation).
file(GLOB ORVEX_AKAZE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/AKAZE-opencv/*.cpp)
add_library(orvex_akaze STATIC ${ORVEX_AKAZE_SOURCES})
target_link_libraries(orvex_akaze PUBLIC orvex_geometry orvex_foundation ${OpenCV_LIBS} Threads::Threads)
