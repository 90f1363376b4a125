// The per-hash commands that the store actor routes to the worker of their hash: observing a
// blob, importing verified data, exporting verified data, byte ranges or a file. Each runs in
// its own span named after it ("observe", "import_verified", "export_verified",
// "export_ranges", "export_path") with the field hash=<first 5 bytes in hex>, inside the span
// of the request. A command its worker could not take (Busy: kind "resource busy"; Dead: "entity
// is dead") is answered with that error, but observe, whose stream simply ends.
#pragma once

#include "ovra-blobs/store/fs/entity_manager.hpp"

namespace ovra_blobs {

// The bitfield of the hash when the command starts, then a new one after each change of the
// hash's state, never the same value twice in a row, until the observer drops its end or the
// state becomes unusable (Poisoned).
ombrik::async::Task<> observe_command(api::proto::ObserveMsg msg, EntityAccess access);

// Writes the received items in batches (a run of parents with the leaves that follow) and
// replies once the stream ends: success, "invalid size" (kInvalidData) for a leaf that reaches
// the last chunk of the announced size but does not end at it, or the failed write's error. A
// batch that completes the blob is answered only after the metadata's commit. The empty blob is
// never stored: its items are read and dropped.
ombrik::async::Task<> import_verified_command(api::proto::ImportVerifiedMsg msg,
                                              EntityAccess access);

// The verified encoding of the requested chunks, every pair and piece checked against the hash
// on the way out: Size, parents and leaves in pre-order, then Done, or the error at the place
// where the stored data stopped verifying (LeafHashMismatch, ParentHashMismatch, Io). Nothing at
// all for a blob of size 0; a single error item when the store holds nothing of the hash.
ombrik::async::Task<> export_verified_command(api::proto::ExportVerifiedMsg msg,
                                              EntityAccess access);

// The bytes of the requested ranges, cut to the size, in pieces of at most 1024 bytes counted
// from the start of each range; a range touching a chunk the bitfield lacks is kNotFound
// "missing range: {touched}, present: {bitfield}".
ombrik::async::Task<> export_ranges_command(api::proto::ExportRangesMsg msg, EntityAccess access);

// Writes the whole complete blob to `target`, which must be absolute; missing parent folders
// are made. The bytes go to a temporary file beside the target that is then renamed over it, so
// a target is never left half written and a symbolic link there is replaced, not written
// through. The store never chooses or changes a name. TryReference clones where the file system
// can and copies elsewhere, as Copy does: the store's data never moves to the target, and the
// target never becomes one of the blob's files, so editing it later changes nothing in the
// store.
ombrik::async::Task<> export_path_command(api::proto::ExportPathMsg msg, EntityAccess access);

// The export of the empty blob, without a worker: an empty file at the target.
ombrik::async::Task<> export_empty_blob(api::proto::ExportPathMsg msg, bool clone_files);

}  // namespace ovra_blobs
