# orvex_akaze: the newAKAZE keypoint detector and descriptor, the keypoint
# matching with its geometric filters, and the keypoint matcher with its caches.
set(ORVEX_AKAZE_DIR ${CMAKE_CURRENT_LIST_DIR}/AKAZE-opencv)
add_library(orvex_akaze STATIC
  ${ORVEX_AKAZE_DIR}/newAKAZE.cpp
  ${ORVEX_AKAZE_DIR}/AKAZEDescriptors.cpp)
target_link_libraries(orvex_akaze PUBLIC ${OpenCV_LIBS} Threads::Threads)
# Matching needs RANSAC and the polygon helpers (geometry) and the quad
# (foundation); the polygon helpers land after RANSAC.
if(TARGET orvex_geometry AND TARGET orvex_foundation AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/Tools.h)
  target_sources(orvex_akaze PRIVATE
    ${ORVEX_AKAZE_DIR}/AKAZEMatching.cpp
    ${ORVEX_AKAZE_DIR}/AKAZEMatcher.cpp)
  target_link_libraries(orvex_akaze PUBLIC orvex_geometry orvex_foundation)
  set(ORVEX_AKAZE_MATCHING ON CACHE INTERNAL "orvex_akaze holds the keypoint matching")
else()
  set(ORVEX_AKAZE_MATCHING OFF CACHE INTERNAL "orvex_akaze holds the keypoint matching")
endif()
