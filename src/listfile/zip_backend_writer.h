// The ZIP backend's writer: archives written entry by entry into a seekable file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "listfile/zip_backend.h"

namespace tarvolk::vexl::listfile::zip_backend
{

// Writes one archive at a time into a seekable file. The file is opened first, then the archive is
// started on it, so that a descriptor opened elsewhere can be handed over instead of a path. Stored
// bytes go to the file as they come, deflate output in pieces of 64 KiB; the headers carry ZIP64
// fields, and the layout is byte for byte the one the stored archives have (but that a copied entry's
// comment follows its ZIP64 field, where readers look for it, and that the local header's ZIP64 field
// holds the entry's sizes, which readers compare with the other fields).
class Writer
{
  public:
    Writer();
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Creates or truncates the file; exclusive: creates it only when the path names no file (nor a
    // symbolic link), OpenError with errno EEXIST otherwise.
    int32_t openFile(const std::string &path, bool exclusive = false);
    // Takes over a stream opened elsewhere (OpenError when it is nullptr); the writer closes it.
    int32_t openStream(std::FILE *stream);
    bool isFileOpen() const { return file_.stream != nullptr; }
    // Starts a new archive on the open file.
    int32_t openArchive();
    // A header with a field too long for its length field (oversized_field) is refused with ParamError
    // before anything is written.
    int32_t openEntry(const EntryHeader &header);
    // An entry that takes the stored (compressed) bytes of a copy: stored or deflated, unencrypted.
    // The ZIP64 extra field of the source is dropped, since the writer adds its own, and no data
    // descriptor is written (the sizes and CRC go into the headers on closeRawEntry).
    int32_t openRawEntry(const EntryHeader &header);
    // Writes all size bytes into the open entry (in pieces the library can take) or fails.
    int32_t writeEntry(const void *data, size_t size);
    int32_t closeEntry();
    // Closes an entry opened with openRawEntry, recording the uncompressed size and CRC of its data.
    int32_t closeRawEntry(uint64_t uncompressedSize, uint32_t crc);
    // The comment of the open archive, written as it is into its end record; ParamError, keeping the
    // comment it had, when no archive is open or the comment is longer than MaxCommentSize bytes.
    int32_t setArchiveComment(const std::string &comment);
    // Writes the central directory and ends the archive, also when that fails; Ok when no archive is
    // open.
    int32_t closeArchive();
    int32_t closeFile();
    // Hands what the open entry has received to the kernel (no fsync): deflate's output so far, with a
    // sync flush that ends it on a byte boundary, and the file's buffer.
    int32_t flush();

    bool isArchiveOpen() const { return archiveOpen_; }
    // The first failure met on the file (Ok when none), and the errno that came with it (0 when the
    // system gave none), for an error text.
    int32_t fileError() const { return file_.ioError; }
    int systemError() const { return file_.systemError; }

  private:
    // The file under the archive, with the first failure met on it: every later step reports it too,
    // as the archive is damaged from there on.
    struct File
    {
        std::FILE *stream = nullptr;
        int32_t ioError = Ok;
        int systemError = 0;

        void fail(int32_t code, int error)
        {
            if (ioError != Ok)
                return;
            ioError = code;
            systemError = error;
        }
    };

    // The open entry: its central directory record, completed on close, and what it has received.
    struct Entry
    {
        std::string central;
        uint64_t localHeader = 0;   // offsets in the file
        uint64_t zip64Field = 0;
        bool raw = false;
        uint32_t crc = 0;
        uint64_t compressed = 0;
        uint64_t uncompressed = 0;
    };

    // Deflate state of an entry compressed here, with the output not yet written.
    struct Deflater;

    int32_t open(const EntryHeader &header, bool raw);
    int32_t close(uint64_t uncompressedSize, uint32_t crc);
    int32_t deflate(int flush);
    void writeFile(const void *data, size_t size);
    uint64_t tell();
    void seek(uint64_t offset);

    File file_;
    bool archiveOpen_ = false;
    bool entryOpen_ = false;
    Entry entry_;
    std::unique_ptr<Deflater> deflater_;
    std::string centralDirectory_;
    uint64_t entryCount_ = 0;
    std::string comment_;
};

} // namespace tarvolk::vexl::listfile::zip_backend
