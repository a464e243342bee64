#include "imaging/ReducedCopies.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "imaging/DecodingWork.h"

namespace imaging {

EJpegError::EJpegError(int code) : rtl::Exception("JPEG エラー #" + std::to_string(code)), code_(code) {}

namespace {

// libjpeg reports an error by calling error_exit, which must not return. Ours jumps back to the setjmp of the
// C-style function that made the failing call; only plain C frames lie in between, and the exception is
// thrown after that function has returned.
struct ErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  // The last marker the decoder read began a scan or one of its restart intervals: what comes next, up to
  // the next marker, is the scan's coded data.
  bool inScanData;
};

extern "C" void JumpOnError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->jump, 1);
}

// libjpeg reads on through damage: it warns, makes up what it could not decode (grey blocks, a guessed
// restart interval, zeros for a broken refinement) and goes on. A photograph filed that way looks whole
// in the list but is not what the camera took, so every warning that means a pixel is missing or wrong
// fails the decode with the warning's code. The warnings of jerror.h, one by one:
//
//   warning                 here     why
//   JWRN_HIT_MARKER         refused  "premature end of data segment": the scan's data ended before its
//                                    last block; the rest is made up.
//   JWRN_JPEG_EOF           refused  "premature end of JPEG file": the file ends inside the picture.
//   JWRN_HUFF_BAD_CODE      refused  "bad Huffman code": a code no table has; the block is dropped.
//   JWRN_ARITH_BAD_CODE     refused  the same for arithmetic coding.
//   JWRN_MUST_RESYNC        refused  "found marker instead of RSTn": restart intervals are lost or out
//                                    of turn; libjpeg skips or pads them.
//   JWRN_BOGUS_PROGRESSION  refused  a progressive scan refines what no earlier scan sent: the
//                                    coefficients it builds on are missing.
//   JWRN_NOT_SEQUENTIAL     refused  a sequential frame whose scan header says otherwise: libjpeg
//                                    ignores the header and guesses; the file contradicts itself.
//   JWRN_TOO_MUCH_DATA      refused  a caller passed more rows than the picture has: never this code,
//                                    and no picture to file if it were.
//   JWRN_EXTRANEOUS_DATA    refused  "N extraneous bytes before marker" right after a scan's coded
//                                    data: the data did not end where its blocks did, which is what a
//                                    garbled middle gives (the decoder lost step with the codes and
//                                    decoded the rest wrongly); padding cannot be told from that.
//   JWRN_EXTRANEOUS_DATA    silent   the same between two marker segments (before the first scan, or
//                                    after a table between scans): bytes that belong to no segment and
//                                    hold no pixel; every segment around them is read whole.
//   JWRN_ADOBE_XFORM        silent   an Adobe segment with a colour transform code the standard does not
//                                    define: the samples decode whole, and their colours are read as
//                                    YCbCr (YCCK for four channels), as for a file without the segment.
//   JWRN_JFIF_MAJOR         silent   a JFIF segment of another major version: only the segment's own
//                                    fields (density, thumbnail) are in doubt, and they are not used.
//   JWRN_BOGUS_ICC          silent   a broken ICC profile: reported only when the profile is read, which
//                                    this decoder never does.
//   any other               refused  a later library's warning, not known here.
//
// Trace messages (JTRC_: markers read, tables, unknown APPn and COM segments, which are skipped whole)
// are not warnings and stay silent; they only tell where in the file the decoder is.
bool MeansDamage(int code, bool inScanData) {
  switch (code) {
    case JWRN_EXTRANEOUS_DATA:
      return inScanData;
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
      return false;
    default:
      return true;
  }
}

// Whether a trace message tells of a marker read: one that begins a scan or restart interval, or any other.
enum class MarkerRead { None, ScanData, Segment };
MarkerRead MarkerOf(int code) {
  switch (code) {
    case JTRC_SOS:
    case JTRC_RST:
      return MarkerRead::ScanData;
    case JTRC_SOI:
    case JTRC_SOF:
    case JTRC_EOI:
    case JTRC_DHT:
    case JTRC_DQT:
    case JTRC_DRI:
    case JTRC_DAC:
    case JTRC_APP0:
    case JTRC_APP14:
    case JTRC_JFIF:
    case JTRC_JFIF_EXTENSION:
    case JTRC_THUMB_JPEG:
    case JTRC_THUMB_PALETTE:
    case JTRC_THUMB_RGB:
    case JTRC_ADOBE:
    case JTRC_MISC_MARKER:
      return MarkerRead::Segment;
    default:
      return MarkerRead::None;
  }
}

extern "C" void JumpOnDamage(j_common_ptr info, int level) {
  auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
  const int code = info->err->msg_code;
  if (level >= 0) {  // a trace message
    if (!info->is_decompressor) return;
    const MarkerRead marker = MarkerOf(code);
    if (marker != MarkerRead::None) trap->inScanData = marker == MarkerRead::ScanData;
    return;
  }
  if (MeansDamage(code, trap->inScanData)) JumpOnError(info);
}
extern "C" void PrintNothing(j_common_ptr) {}

void InitErrorTrap(ErrorTrap& trap) {
  jpeg_std_error(&trap.manager);
  trap.manager.error_exit = JumpOnError;
  trap.manager.emit_message = JumpOnDamage;
  trap.manager.output_message = PrintNothing;
  trap.inScanData = false;
}

// The code of the failure that ended a pass. libjpeg is given no backing store, so a whole-picture array
// that does not fit within the decoder's memory cap is reported as a missing backing store (it would
// otherwise spill to a temporary file): for this decoder that is running out of its memory.
int FailureCode(const ErrorTrap& trap) {
  return trap.manager.msg_code == JERR_NO_BACKING_STORE ? int(JERR_OUT_OF_MEMORY) : trap.manager.msg_code;
}

// A growing output buffer. The buffer object lives outside the pass (libjpeg may leave by a jump at any
// moment); the pass only points at it.
struct MemoryDestination {
  jpeg_destination_mgr manager;
  rtl::LargeBuffer* buffer;
  std::size_t size;
};

std::uint8_t* BytesOf(const rtl::LargeBuffer& buffer) {
  return reinterpret_cast<std::uint8_t*>(buffer.data());
}

extern "C" void StartDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<MemoryDestination*>(info->dest);
  destination->manager.next_output_byte = BytesOf(*destination->buffer);
  destination->manager.free_in_buffer = destination->buffer->capacity();
}

// Whether `buffer` could be doubled, its bytes kept. No exception may leave through libjpeg's C frames.
bool Grow(rtl::LargeBuffer& buffer) noexcept {
  try {
    rtl::LargeBuffer grown(buffer.capacity() * 2);
    std::memcpy(grown.data(), buffer.data(), buffer.capacity());
    buffer = std::move(grown);
    return true;
  } catch (...) {
    return false;
  }
}

extern "C" boolean GrowDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<MemoryDestination*>(info->dest);
  const std::size_t used = destination->buffer->capacity();
  if (!Grow(*destination->buffer)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  destination->manager.next_output_byte = BytesOf(*destination->buffer) + used;
  destination->manager.free_in_buffer = destination->buffer->capacity() - used;
  return TRUE;
}

extern "C" void EndDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<MemoryDestination*>(info->dest);
  destination->size = destination->buffer->capacity() - destination->manager.free_in_buffer;
}

// One reduced copy in the making: which source pixels it takes, and its encoder.
struct CopyInProgress {
  int width;
  int height;
  int nextRow;              // the next row of the copy to fill
  const int* sourceColumn;  // byte offset in an RGB source row of each pixel of a copy row
  std::uint8_t* row;        // one RGB row of the copy
  bool encode;              // false for the on-screen picture, which is kept as RGB
  std::uint8_t* pixels;     // the on-screen picture's rows
  jpeg_compress_struct* encoder;
};

int SourceRowOf(const CopyInProgress& copy, int row, int sourceHeight) {
  return int(std::int64_t(row) * sourceHeight / copy.height);
}

// Everything of one pass that must survive a jump: plain data only.
struct Pass {
  ErrorTrap trap;
  jpeg_decompress_struct decoder;
  bool decoderMade;
  jpeg_compress_struct encoders[2];
  bool encoderMade[2];
  MemoryDestination destinations[2];
  const std::uint8_t* input;
  std::size_t inputSize;
  bool cmyk;
  bool adobeInverted;
  std::uint8_t* sourceRow;  // one decoded row, as libjpeg gives it (3 or 4 bytes a pixel)
  std::uint8_t* rgbRow;     // the same converted to RGB when it is CMYK
  CopyInProgress copies[3];
  int copyCount;
  std::size_t memory;        // what the pass may take in all, libjpeg's own memory and the copies' buffers
  std::size_t previewBytes;  // the on-screen picture's pixels at most
  std::chrono::nanoseconds cpuTime;  // of its thread's CPU, that the pass may take
  DecodingWorkLimit workLimit;
};

constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t(1) << 27;  // 134 megapixels
constexpr std::uint64_t kMaxDecodedSide = std::uint64_t(1) << 14;

// The room an encoded copy of `pixels` starts with: the usual size of a quality-90 file, so that the buffer
// rarely has to grow. A large room is mapped in huge pages, so that writing the file costs no page faults.
std::size_t StartingRoom(std::size_t pixels) {
  return rtl::LargeBuffer::CapacityFor(std::max<std::size_t>(16384, pixels));
}

// What a pass over a picture of width × height takes besides libjpeg's own memory: the encoded copies'
// starting room, the rows and column tables, the on-screen picture.
std::size_t OwnBuffers(std::size_t width, std::size_t height, std::size_t previewBytes) {
  return StartingRoom(width / 4 * (height / 4)) + StartingRoom(width / 2 * (height / 2)) + width * 16 +
         previewBytes;
}

// Reads the header and starts decoding: afterwards the output size is known. Returns 0 or libjpeg's code.
int StartDecoding(Pass& pass) {
  if (setjmp(pass.trap.jump)) return FailureCode(pass.trap);
  pass.decoder.err = &pass.trap.manager;
  jpeg_create_decompress(&pass.decoder);
  pass.decoderMade = true;
  LimitDecodingWork(pass.decoder, pass.workLimit, pass.cpuTime);
  jpeg_mem_src(&pass.decoder, pass.input, static_cast<unsigned long>(pass.inputSize));
  jpeg_read_header(&pass.decoder, TRUE);
  // A few bytes can declare billions of pixels, which libjpeg would then decode from nothing for many seconds
  // on a connection thread. No camera on a ward comes near this size.
  if (std::uint64_t(pass.decoder.image_width) * pass.decoder.image_height > kMaxDecodedPixels)
    ERREXIT1(&pass.decoder, JERR_IMAGE_TOO_BIG, unsigned(kMaxDecodedSide));
  // libjpeg may take what the pass's own buffers leave. A progressive picture needs all of its coefficients
  // at once (6 bytes a pixel for three full-size components), so a tiny file can ask for hundreds of
  // megabytes; over the cap the pass fails with libjpeg's out-of-memory code.
  const std::size_t own = OwnBuffers(pass.decoder.image_width, pass.decoder.image_height, pass.previewBytes);
  pass.decoder.mem->max_memory_to_use = long(pass.memory > own ? pass.memory - own : 1);
  pass.cmyk = pass.decoder.jpeg_color_space == JCS_CMYK || pass.decoder.jpeg_color_space == JCS_YCCK;
  pass.adobeInverted = pass.cmyk && pass.decoder.saw_Adobe_marker;
  pass.decoder.out_color_space = pass.cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&pass.decoder);
  return 0;
}

void StartEncoder(Pass& pass, int index, const CopyInProgress& copy) {
  jpeg_compress_struct& encoder = pass.encoders[index];
  encoder.err = &pass.trap.manager;
  jpeg_create_compress(&encoder);
  pass.encoderMade[index] = true;

  MemoryDestination& destination = pass.destinations[index];
  destination.manager.init_destination = StartDestination;
  destination.manager.empty_output_buffer = GrowDestination;
  destination.manager.term_destination = EndDestination;
  encoder.dest = &destination.manager;

  encoder.image_width = JDIMENSION(copy.width);
  encoder.image_height = JDIMENSION(copy.height);
  encoder.input_components = 3;
  encoder.in_color_space = JCS_RGB;
  jpeg_set_defaults(&encoder);  // YCbCr 4:2:0, standard Huffman tables, no restart markers, JFIF
  jpeg_set_quality(&encoder, 90, TRUE);
  encoder.dct_method = JDCT_FLOAT;
  encoder.optimize_coding = FALSE;
  encoder.restart_interval = 0;
  encoder.restart_in_rows = 0;
  encoder.write_JFIF_header = TRUE;
  encoder.JFIF_major_version = 1;
  encoder.JFIF_minor_version = 1;
  encoder.density_unit = 0;
  encoder.X_density = 1;
  encoder.Y_density = 1;
  encoder.write_Adobe_marker = FALSE;
  jpeg_start_compress(&encoder, TRUE);
}

std::uint8_t Multiply(unsigned a, unsigned b) {
  return std::uint8_t((a * b + 127) / 255);
}

void ConvertCmykRow(const Pass& pass, int width) {
  const std::uint8_t* in = pass.sourceRow;
  std::uint8_t* out = pass.rgbRow;
  for (int x = 0; x < width; ++x, in += 4, out += 3) {
    // Adobe files store the inks inverted: 255 is no ink.
    const unsigned c = pass.adobeInverted ? in[0] : 255u - in[0];
    const unsigned m = pass.adobeInverted ? in[1] : 255u - in[1];
    const unsigned y = pass.adobeInverted ? in[2] : 255u - in[2];
    const unsigned k = pass.adobeInverted ? in[3] : 255u - in[3];
    out[0] = Multiply(c, k);
    out[1] = Multiply(m, k);
    out[2] = Multiply(y, k);
  }
}

void TakeRow(const CopyInProgress& copy, const std::uint8_t* sourceRow, std::uint8_t* row) {
  for (int x = 0; x < copy.width; ++x) {
    const std::uint8_t* pixel = sourceRow + copy.sourceColumn[x];
    row[0] = pixel[0];
    row[1] = pixel[1];
    row[2] = pixel[2];
    row += 3;
  }
}

// Decodes every row and hands the rows each copy needs to it. Returns 0 or libjpeg's code.
int DecodeAndReduce(Pass& pass) {
  if (setjmp(pass.trap.jump)) return FailureCode(pass.trap);
  for (int i = 0; i < pass.copyCount; ++i)
    if (pass.copies[i].encode) StartEncoder(pass, i, pass.copies[i]);

  const int width = int(pass.decoder.output_width);
  const int height = int(pass.decoder.output_height);
  while (int(pass.decoder.output_scanline) < height) {
    const int y = int(pass.decoder.output_scanline);
    JSAMPROW target = pass.sourceRow;
    // Every row of the declared size is delivered, or the decode fails.
    if (jpeg_read_scanlines(&pass.decoder, &target, 1) != 1) ERREXIT(&pass.decoder, JERR_TOO_LITTLE_DATA);

    bool converted = false;
    for (int i = 0; i < pass.copyCount; ++i) {
      CopyInProgress& copy = pass.copies[i];
      while (copy.nextRow < copy.height && SourceRowOf(copy, copy.nextRow, height) == y) {
        if (pass.cmyk && !converted) {
          ConvertCmykRow(pass, width);
          converted = true;
        }
        const std::uint8_t* rgb = pass.cmyk ? pass.rgbRow : pass.sourceRow;
        if (copy.encode) {
          TakeRow(copy, rgb, copy.row);
          JSAMPROW row = copy.row;
          jpeg_write_scanlines(copy.encoder, &row, 1);
        } else {
          TakeRow(copy, rgb, copy.pixels + std::size_t(copy.nextRow) * std::size_t(copy.width) * 3);
        }
        ++copy.nextRow;
      }
    }
  }
  // The rest of the file is read up to its end marker, so that damage after the last row (a scan cut short
  // or garbled in its last blocks, a missing end) fails too.
  jpeg_finish_decompress(&pass.decoder);
  for (int i = 0; i < pass.copyCount; ++i)
    if (pass.copies[i].encode) jpeg_finish_compress(pass.copies[i].encoder);
  return 0;
}

// Owns the pass's C resources and releases them however the pass ended.
class PassResources {
 public:
  PassResources() {
    pass_ = {};
    InitErrorTrap(pass_.trap);
  }
  ~PassResources() {
    for (int i = 0; i < 2; ++i)
      if (pass_.encoderMade[i]) jpeg_destroy_compress(&pass_.encoders[i]);
    if (pass_.decoderMade) jpeg_destroy_decompress(&pass_.decoder);
  }
  PassResources(const PassResources&) = delete;
  PassResources& operator=(const PassResources&) = delete;

  Pass& pass() { return pass_; }
  // Gives encoder `index` its first room for a copy of `pixels`. Throws std::bad_alloc.
  void MakeRoom(int index, std::size_t pixels) {
    encoded_[index] = rtl::LargeBuffer(StartingRoom(pixels));
    pass_.destinations[index].buffer = &encoded_[index];
  }
  EncodedJpeg TakeEncoded(int index) {
    return EncodedJpeg(std::move(encoded_[index]), pass_.destinations[index].size);
  }

 private:
  Pass pass_;
  rtl::LargeBuffer encoded_[2];
};

std::vector<int> SourceColumns(int width, int sourceWidth) {
  std::vector<int> columns(std::size_t(std::max(width, 0)));
  for (int x = 0; x < width; ++x) columns[std::size_t(x)] = int(std::int64_t(x) * sourceWidth / width) * 3;
  return columns;
}

}  // namespace

ReducedCopies MakeReducedCopies(std::span<const std::uint8_t> jpeg, int previewWidth, int previewHeight,
                                std::size_t memory, std::chrono::nanoseconds cpuTime) {
  auto resources = std::make_unique<PassResources>();
  Pass& pass = resources->pass();
  pass.input = jpeg.data();
  pass.inputSize = jpeg.size();
  pass.memory = memory;
  pass.cpuTime = cpuTime;
  pass.previewBytes = std::size_t(std::max(previewWidth, 0)) * std::size_t(std::max(previewHeight, 0)) * 3;
  if (int code = StartDecoding(pass)) throw EJpegError(code);

  ReducedCopies result;
  const int width = int(pass.decoder.output_width);
  const int height = int(pass.decoder.output_height);
  result.width = width;
  result.height = height;

  std::vector<std::uint8_t> sourceRow(std::size_t(width) * std::size_t(pass.decoder.output_components));
  std::vector<std::uint8_t> rgbRow(pass.cmyk ? std::size_t(width) * 3 : 0);
  pass.sourceRow = sourceRow.data();
  pass.rgbRow = rgbRow.data();

  // The quarter copy and the half copy go to encoders 0 and 1; the on-screen picture is kept as pixels.
  const int sizes[3][2] = {{width / 4, height / 4},
                           {width / 2, height / 2},
                           {std::min(width, previewWidth), std::min(height, previewHeight)}};
  std::vector<int> columns[3];
  std::vector<std::uint8_t> rows[2];
  result.preview.width = sizes[2][0];
  result.preview.height = sizes[2][1];
  const auto previewPixels = std::size_t(std::max(sizes[2][0], 0)) * std::size_t(std::max(sizes[2][1], 0));
  result.preview.rgb.resize(previewPixels * 3);
  for (int i = 0; i < 3; ++i) {
    const int copyWidth = sizes[i][0], copyHeight = sizes[i][1];
    if (copyWidth <= 0 || copyHeight <= 0) continue;  // an empty copy: nothing to take
    columns[i] = SourceColumns(copyWidth, width);
    CopyInProgress& copy = pass.copies[pass.copyCount];
    copy = {};
    copy.width = copyWidth;
    copy.height = copyHeight;
    copy.sourceColumn = columns[i].data();
    copy.encode = i < 2;
    if (copy.encode) {
      rows[i].resize(std::size_t(copyWidth) * 3);
      copy.row = rows[i].data();
      copy.encoder = &pass.encoders[pass.copyCount];
      resources->MakeRoom(pass.copyCount, std::size_t(copyWidth) * std::size_t(copyHeight));
    } else {
      copy.pixels = result.preview.rgb.data();
    }
    ++pass.copyCount;
  }

  if (int code = DecodeAndReduce(pass)) throw EJpegError(code);

  int encoder = 0;
  for (int i = 0; i < 2; ++i) {
    if (sizes[i][0] <= 0 || sizes[i][1] <= 0) continue;
    (i == 0 ? result.quarter : result.half) = resources->TakeEncoded(encoder++);
  }
  return result;
}

}  // namespace imaging
