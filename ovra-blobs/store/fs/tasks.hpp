// The store's tasks over the metadata, started by the store actor so that a slow requester or a
// long table scan never holds its loop: the blob listing, the tag listing, the report of a
// snapshot that could not be taken, the temp-tag listing and a batch. Each ends when its last
// item is sent, and stops at once, quietly, when the requester drops its stream.
#pragma once

#include <vector>

#include "ovra-blobs/store/fs/context.hpp"

namespace ovra_blobs {

// Every hash of "blobs-0" in key order, then Done; a database error is logged ("error listing
// blobs: {}", target ovra_blobs::store::fs::meta) and sent as the Error (kind Other).
ombrik::async::Task<> list_blobs(ReadBlobTables snapshot, api::proto::ItemSender<BlobListItem> tx);

// The tags in [from, to) in tag order whose format is asked for (raw, hash_seq), then Done; a
// database error, or a value that is not a HashAndFormat, ends the listing with an Error.
ombrik::async::Task<> list_tags(ReadBlobTables snapshot, ListTagsRequest request,
                                api::proto::ItemSender<ListItem<TagEntry>> tx);

// The one Error item of a listing whose snapshot could not be taken (kind Other, carrying the
// snapshot's error).
ombrik::async::Task<> report_blob_list_failure(IoError error,
                                               api::proto::ItemSender<BlobListItem> tx);
ombrik::async::Task<> report_tag_list_failure(IoError error,
                                              api::proto::ItemSender<ListItem<TagEntry>> tx);

// The pairs the actor collected, then Done.
ombrik::async::Task<> list_temp_tags(std::vector<HashAndFormat> contents,
                                     api::proto::ItemSender<ListItem<HashAndFormat>> tx);

// A batch: sends its scope's number ("created scope {}"), applies the client's Release messages
// to the scope until the client closes its update stream, then asks the actor to clear the
// scope. A requester gone before the number is sent fails the batch ("batch failed: {}",
// kBrokenPipe), and the scope is cleared all the same.
ombrik::async::Task<> run_batch(api::proto::Reply<Scope> tx,
                                api::proto::UpdateReceiver<BatchMessage> updates, Scope scope,
                                std::shared_ptr<TempTagScope> scope_state, StoreContext ctx,
                                Span span);

}  // namespace ovra_blobs
