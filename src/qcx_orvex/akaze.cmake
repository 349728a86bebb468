# orvex_akaze: the newAKAZE keypoint detector and descriptor, the keypoint
# matching with its geometric filters, and the keypoint matcher with its caches.
file(GLOB ORVEX_AKAZE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/AKAZE-opencv/*.cpp)
add_library(orvex_akaze STATIC ${ORVEX_AKAZE_SOURCES})
target_link_libraries(orvex_akaze PUBLIC ${OpenCV_LIBS} Threads::Threads)
if(TARGET orvex_foundation)
  target_link_libraries(orvex_akaze PUBLIC orvex_foundation)
endif()
if(TARGET orvex_geometry)
  target_link_libraries(orvex_akaze PUBLIC orvex_geometry)
endif()
