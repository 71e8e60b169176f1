// What the speech library reads from an ONNX file before running it: the model's metadata
// and the names of the graph's inputs and outputs. Read by walking the protobuf fields with
// seeks, so even a file of hundreds of megabytes costs a few small reads.
#pragma once

#include <map>

#include <QString>
#include <QStringList>

namespace lumro {

struct OnnxModelInfo {
    std::map<QString, QString> metadata; // metadata_props, key -> value
    QStringList inputs;                  // graph inputs in order (initialisers included)
    QStringList outputs;
};

// Fails (Exception "<path> is not a valid ONNX model: <why>") when the file cannot be read
// or is not an ONNX model.
[[nodiscard]] OnnxModelInfo readOnnxModelInfo(const QString& path);

} // namespace lumro
