// Tile files on disk: which holders name each file, how a new file gets its
// name, and the folder it goes into.
//
// A tile file can be named by several holders at once: a canvas and its
// copies (a copied canvas names the saved tiles of the original), and the
// results handed out to the caller, which must stay composable after the
// engine is gone. A file is deleted only when a tile is read back into
// memory and that tile was the last holder; no other operation deletes a
// tile file, so files still on disk outlive the canvases and the instance.
//
// Files are created new with mode 0600 (O_CREAT | O_EXCL | O_NOFOLLOW): an
// existing file is never overwritten and a planted link is never followed.
// A name that is taken (another canvas or another instance sharing the
// folder) moves the counter on to the next free name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <unistd.h>

#include <opencv2/core.hpp>

namespace quenvale {

// Process-wide count of holders per tile file path. Any thread may use it.
// Defined here in full, so that every area that holds tiles (the samplers of
// the geometry area among them) links without the canvas library.
class TileFileRegistry {
public:
    static TileFileRegistry& Instance() {
        static TileFileRegistry registry;
        return registry;
    }

    void Acquire(const std::string& path) {
        if (path.empty()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_holders[path];
    }
    // Gives back one hold; nothing is deleted.
    void Release(const std::string& path) {
        if (path.empty()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_holders.find(path);
        if (it == m_holders.end()) return;
        if (--it->second <= 0) m_holders.erase(it);
    }
    // Gives back one hold and deletes the file when no holder is left.
    // Returns true when the file was deleted.
    bool ReleaseAndDeleteIfLast(const std::string& path) {
        if (path.empty()) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_holders.find(path);
        if (it != m_holders.end() && --it->second > 0) return false;
        if (it != m_holders.end()) m_holders.erase(it);
        // Under the lock, so that no holder can appear between the decision
        // and the deletion.
        return ::unlink(path.c_str()) == 0;
    }
    int HolderCount(const std::string& path) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_holders.find(path);
        return it == m_holders.end() ? 0 : it->second;
    }

private:
    TileFileRegistry() = default;
    mutable std::mutex m_mutex;  // guards m_holders and the deletions it decides
    std::unordered_map<std::string, int> m_holders;
};

// One hold on one tile file (or none). Copies hold the file again; moves
// pass the hold on; destruction gives it back without deleting the file.
class TileFileHold {
public:
    TileFileHold() = default;
    explicit TileFileHold(const std::string& path) { Reset(path); }
    TileFileHold(const TileFileHold& other) { Reset(other.m_path); }
    TileFileHold(TileFileHold&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    TileFileHold& operator=(const TileFileHold& other) {
        if (this != &other) Reset(other.m_path);
        return *this;
    }
    TileFileHold& operator=(TileFileHold&& other) noexcept {
        if (this != &other) {
            if (!m_path.empty()) TileFileRegistry::Instance().Release(m_path);
            m_path = std::move(other.m_path);
            other.m_path.clear();
        }
        return *this;
    }
    ~TileFileHold() {
        if (!m_path.empty()) TileFileRegistry::Instance().Release(m_path);
    }

    // Holds `path` instead (an empty path holds nothing). Acquires before it
    // releases, so a path held elsewhere never drops to 0 in between.
    void Reset(const std::string& path) {
        if (path == m_path) return;
        if (!path.empty()) TileFileRegistry::Instance().Acquire(path);
        if (!m_path.empty()) TileFileRegistry::Instance().Release(m_path);
        m_path = path;
    }
    // Gives the hold back and deletes the file when this was its last
    // holder; afterwards nothing is held.
    void ReleaseAndDeleteIfLast() {
        if (m_path.empty()) return;
        TileFileRegistry::Instance().ReleaseAndDeleteIfLast(m_path);
        m_path.clear();
    }
    const std::string& Path() const noexcept { return m_path; }
    bool IsHeld() const noexcept { return !m_path.empty(); }

private:
    std::string m_path;
};

// Results and other holders outside the canvases (see TileFileRegistry).
inline void RetainTileFile(const std::string& path) {
    if (!path.empty()) TileFileRegistry::Instance().Acquire(path);
}
inline void ReleaseTileFile(const std::string& path) {
    if (!path.empty()) TileFileRegistry::Instance().Release(path);
}

// Makes sure the folder (a path ending in a separator) exists as a directory,
// creating missing folders with mode 0700. False when it cannot be created or
// when the last folder is anything but a directory (a file, a link).
bool EnsureTileFolder(const std::string& folder);

// "<folder><blockId>-<counter>.bmp".
std::string MakeTileFileName(const std::string& folder, int32_t blockId, int32_t counter);

// Writes the 8-bit three-channel pixels as a new tile file
// "<folder><blockId>-<counter>.bmp". Names that exist already are skipped
// (the counter moves past them); on success the counter has moved one past
// the name used and `path` holds it. On failure (unwritable folder, wrong
// pixel type) `path` is empty and the counter stays at the first free name,
// so the next attempt starts there.
bool WriteNewTileFile(const cv::Mat& pixels, const std::string& folder, int32_t blockId, int32_t& counter,
                      std::string& path);

// True when something (a file, a folder, a link) exists at the path.
bool TilePathExists(const std::string& path);

}  // namespace quenvale
