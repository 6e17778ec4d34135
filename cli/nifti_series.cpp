// NIfTI series corrected volume by volume; see nifti_series.h.
#include "nifti_series.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "nifti_stream.h"

namespace pendra {
namespace {

// Thrown by the sink when the data type does not hold a corrected value.
struct TypeTooNarrow {};

class NiftiSource : public VolumeSource {
  public:
    // Opening the reader also reads the header, so image(), volumeCount() and extents() can be
    // used before the first readNext().
    explicit NiftiSource(const std::string& path) : reader_(path) {}
    const NiftiImage& image() const { return reader_.image(); }
    int volumeCount() const override { return reader_.volumeCount(); }
    glm::ivec3 extents() const override { return reader_.extents(); }
    void readNext(Volume<float>& volume) override { reader_.readNext(volume); }

  private:
    NiftiVolumeReader reader_;
};

class NiftiSink : public VolumeSink {
  public:
    NiftiSink(NiftiImage header, const std::string& path, bool mustHold)
        : writer_(std::move(header), path), mustHold_(mustHold) {}
    // Only fills bytes; the file is not touched until write(). A value that the data type does not
    // hold ends the pass when mustHold_ is set; otherwise the writer's answer is ignored.
    void encode(int, const Volume<float>& corrected, std::vector<unsigned char>& bytes) override {
        if (!writer_.encode(corrected, bytes) && mustHold_) {
            throw TypeTooNarrow{};
        }
    }
    void write(int, const std::vector<unsigned char>& bytes) override { writer_.write(bytes); }
    void commit() { writer_.commit(); }

  private:
    NiftiVolumeWriter writer_;
    bool mustHold_;
};

void correctAs(const Correction& correction, const std::string& input, const std::string& output,
               int dataType, const SeriesProgress& progress) {
    NiftiSource source(input);
    const bool floating = isFloatingType(dataType);
    // A floating type is never asked to hold every value, so a pass with one cannot throw
    // TypeTooNarrow.
    NiftiSink sink(NiftiImage::headerLike(source.image(), source.volumeCount(), dataType), output,
                   !floating);
    correctSeries(correction, source, sink, progress);
    // Reached only when every volume went through; an exception from correctSeries leaves before
    // the output is committed.
    sink.commit();
}

}  // namespace

void correctNiftiSeries(const Correction& correction, const std::string& input,
                        const std::string& output, const SeriesProgress& progress) {
    const int ownType = NiftiImage::readHeader(input).dataType();
    try {
        correctAs(correction, input, output, ownType, progress);
    } catch (const TypeTooNarrow&) {
        // The second pass opens input again and starts from its first volume, because the reader
        // only goes forwards and the first pass may have stopped anywhere in the series.
        correctAs(correction, input, output, kNiftiFloat32, progress);
    }
}

}  // namespace pendra
