// The local imports (bytes, byte streams, file paths) and the end of every import. An import
// task gathers the data in memory or in a temp file, reports progress, computes the hash and
// the outboard, and hands an ImportEntry to the store actor, which makes the temp tag and routes
// it to the worker of the hash; finish_import there moves the temp files into the data folder,
// installs the complete blob, records it and sends the last item: Done with the temp tag, or
// Error. Log events: target ovra_blobs::store::fs::import.
#pragma once

#include "ovra-blobs/store/fs/context.hpp"
#include "ovra-blobs/store/fs/entity_manager.hpp"

namespace ovra_blobs {

// ImportBytes: data within both inline limits stays in memory (Size, CopyDone); larger data is
// imported as a stream of that one buffer.
ombrik::async::Task<> import_bytes(api::proto::ImportBytesMsg msg, StoreContext ctx);

// ImportByteStreamRequest: batches up to inline_data_limit bytes in all stay in memory (offering
// CopyProgress with the total so far); past that everything goes to a temp file (CopyProgress
// after each batch). The data ends with the end marker; an update stream that closes without it
// fails the import with kUnexpectedEof and stores nothing.
ombrik::async::Task<> import_byte_stream(api::proto::ImportByteStreamMsg msg, StoreContext ctx);

// ImportPathRequest: kInvalidInput "path must be absolute", "path is not a file or symlink";
// then Size. A file within inline_data_limit is read into memory; a larger one is, in mode Copy,
// cloned into a temp file or copied there and hashed on the way (CopyProgress as the copy
// goes), and in mode TryReference cloned into a temp file where the file system can, else left
// in place as the blob's external data (no CopyDone). The caller's file is never written.
ombrik::async::Task<> import_path(api::proto::ImportPathMsg msg, StoreContext ctx);

// The end of an import in the worker of its hash (finish_import_command): Busy gives kind
// "resource busy" and Dead "entity is dead"; the temp tag and the entry's temp files are then
// dropped. A temp file that cannot be moved into place fails the import. Content already
// complete in the store is not moved again: its temp files are dropped.
ombrik::async::Task<> finish_import_command(StoreInternalCommand::Import command, TempTag tag,
                                            EntityAccess access);

// "entity is dead", kind Other.
IoError entity_dead_error();
// Kind "resource busy", no text.
IoError entity_busy_error();

}  // namespace ovra_blobs
