#include "foundation/QVMatrix.h"

#include <chrono>
#include <cmath>
#include <new>

#include <opencv2/imgproc.hpp>

#include "foundation/FileLogger.h"

namespace quenvale {
namespace {

// OpenCV reports an exhausted heap as cv::Exception; the engine turns
// std::bad_alloc into its memory error code, so allocating calls go through
// here.
template <typename F>
auto WithBadAlloc(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    throw;
  }
}

// The size cv::resize gives a side of n pixels scaled by factor (rounded to
// nearest, halves to even); 0 when it would be empty or not representable.
int ScaledSide(int n, double factor) {
  const double scaled = static_cast<double>(n) * factor;
  if (!(scaled >= 0.5) || scaled >= static_cast<double>(INT_MAX)) return 0;
  return cvRound(scaled);
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Grey by caller-given weights in thousandths, in 14-bit fixed point.
void WeightedGray(const cv::Mat& bgr, cv::Mat& grey, float wB, float wG, float wR) {
  const int fixedB = static_cast<int>(wB * 16384.0f / 1000.0f);
  const int fixedG = static_cast<int>(wG * 16384.0f / 1000.0f);
  const int fixedR = static_cast<int>(wR * 16384.0f / 1000.0f);
  const int channels = bgr.channels();
  grey.create(bgr.rows, bgr.cols, CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y) {
    const unsigned char* in = bgr.ptr<unsigned char>(y);
    unsigned char* out = grey.ptr<unsigned char>(y);
    for (int x = 0; x < bgr.cols; ++x, in += channels) {
      const int v = (in[0] * fixedB + in[1] * fixedG + in[2] * fixedR + 8192) >> 14;
      out[x] = cv::saturate_cast<unsigned char>(v);
    }
  }
}

}  // namespace

QVMatrix::QVMatrix(const QVMatrix& other)
    : QVObjectBase(other),
      m_mat(other.m_mat),
      m_horizontalResolution(other.m_horizontalResolution),
      m_verticalResolution(other.m_verticalResolution),
      m_isBinary(other.m_isBinary) {}

QVMatrix::QVMatrix(int rows, int cols, int type, const cv::Scalar& fill) {
  const int matType = type & CV_MAT_TYPE_MASK;
  if (rows < 1 || cols < 1) {
    m_mat = cv::Mat(0, 0, matType);
    return;
  }
  WithBadAlloc([&] { m_mat = cv::Mat(rows, cols, matType, fill); });
}

QVMatrix::QVMatrix(const QVMatrix& source, const cv::Rect& region) : m_isBinary(source.m_isBinary) {
  // A rectangle partly outside the image would make OpenCV throw (and end
  // the process in a worker thread): keep only the part inside.
  const cv::Rect inside = region & cv::Rect(0, 0, source.m_mat.cols, source.m_mat.rows);
  if (inside.width <= 0 || inside.height <= 0 || source.m_mat.empty()) {
    m_mat = cv::Mat(0, 0, source.m_mat.type());
    return;
  }
  WithBadAlloc([&] { m_mat = source.m_mat(inside).clone(); });
}

QVMatrix::QVMatrix(const cv::Mat& mat) {
  WithBadAlloc([&] { m_mat = mat.clone(); });
}

QVMatrix& QVMatrix::operator=(const QVMatrix& other) {
  QVObjectBase::operator=(other);
  m_mat = other.m_mat;
  m_horizontalResolution = other.m_horizontalResolution;
  m_verticalResolution = other.m_verticalResolution;
  m_isBinary = other.m_isBinary;
  return *this;
}

QVMatrix* QVMatrix::Clone() const {
  QVMatrix* copy = new QVMatrix();
  try {
    WithBadAlloc([&] { copy->m_mat = m_mat.clone(); });
  } catch (...) {
    delete copy;
    throw;
  }
  copy->m_horizontalResolution = m_horizontalResolution;
  copy->m_verticalResolution = m_verticalResolution;
  copy->m_isBinary = m_isBinary;
  return copy;
}

void QVMatrix::CopyTo(QVMatrix* destination) const {
  // Onto itself: releasing the destination first would lose the pixels.
  if (destination == nullptr || destination == this) return;
  cv::Mat copy = WithBadAlloc([&] { return m_mat.clone(); });
  destination->m_mat.release();
  destination->m_mat = copy;
  destination->m_horizontalResolution = m_horizontalResolution;
  destination->m_verticalResolution = m_verticalResolution;
  destination->m_isBinary = m_isBinary;
}

void QVMatrix::Invert() {
  const int depth = m_mat.depth();
  if (m_mat.empty() || m_mat.rows != m_mat.cols || m_mat.channels() != 1 ||
      (depth != CV_32F && depth != CV_64F)) {
    return;
  }
  cv::Mat inverse;
  if (cv::invert(m_mat, inverse, cv::DECOMP_LU) == 0) {
    inverse = cv::Mat::zeros(m_mat.rows, m_mat.cols, m_mat.type());
  }
  m_mat = inverse;
}

size_t QVMatrix::GetStep() const {
  if (m_mat.data == nullptr || m_mat.total() == 0) return 0;
  return m_mat.step[0];
}

void scale(const QVMatrix* source, QVMatrix* destination, double fx, double fy, int interpolation) {
  FileLogger& logger = FileLogger::Instance();
  const bool logging = logger.IsEnabled(1);
  int64_t startMs = 0;
  if (logging) {
    logger.Log(1, "FuncStart %s", "scale");
    startMs = NowMs();
  }
  if (source == nullptr || destination == nullptr) return;

  // cv::resize throws on an empty source or an empty target size (a tiny
  // preview ratio is accepted by the settings): give an empty matrix instead.
  cv::Mat resized;
  const cv::Mat& in = source->m_mat;
  if (!in.empty() && ScaledSide(in.cols, fx) > 0 && ScaledSide(in.rows, fy) > 0) {
    WithBadAlloc([&] { cv::resize(in, resized, cv::Size(), fx, fy, interpolation); });
  }
  const uint8_t sourceBinary = source->m_isBinary;
  destination->m_mat.release();
  destination->m_mat = resized;
  // Only a nearest-neighbour resize keeps a two-colour image two-coloured.
  if (interpolation == kInterNearest) destination->m_isBinary = sourceBinary;

  if (logging) {
    logger.Log(1, "FuncEnd %s, duration %d", "scale", static_cast<int>(NowMs() - startMs));
  }
}

QVMatrix* CalcPerspectiveTransformMatrix(const std::vector<cv::Point2f>& from,
                                         const std::vector<cv::Point2f>& to) {
  QVMatrix* result = new QVMatrix();
  if (from.size() == 4 && to.size() == 4) {
    // OpenCV 4.6 defaults to LU here; SVD also copes with nearly degenerate
    // point sets.
    result->m_mat = cv::getPerspectiveTransform(from.data(), to.data(), cv::DECOMP_SVD);
  }
  return result;
}

QVMatrix* CalcAffineTransformMatrix(const std::vector<cv::Point2f>& from,
                                    const std::vector<cv::Point2f>& to) {
  QVMatrix* result = new QVMatrix();
  if (from.size() == 3 && to.size() == 3) {
    result->m_mat = cv::getAffineTransform(from.data(), to.data());
  }
  return result;
}

void ConvertToGray(const QVMatrix* source, QVMatrix* destination, float weightBlue, float weightGreen,
                   float weightRed) {
  if (source == nullptr || destination == nullptr) return;
  const cv::Mat& in = source->m_mat;
  cv::Mat grey;
  const int channels = in.channels();
  if (!in.empty()) {
    WithBadAlloc([&] {
      if (channels == 1) {
        // Already grey: cvtColor would throw on it.
        grey = in.clone();
      } else if (channels == 3 || channels == 4) {
        const bool custom = weightBlue >= 0.0f && weightGreen >= 0.0f && weightRed >= 0.0f &&
                            weightBlue + weightGreen + weightRed == 1000.0f && in.depth() == CV_8U;
        if (custom) {
          WeightedGray(in, grey, weightBlue, weightGreen, weightRed);
        } else {
          cv::cvtColor(in, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
        }
      }
    });
  }
  destination->m_mat.release();
  destination->m_mat = grey;
}

}  // namespace quenvale
