// Taking in the launch records: where they come from and what start-up does with them.
#pragma once

#include <cstddef>
#include <string>

#include "app/launch_command.h"
#include "common/launch_records.h"

// Copies `size` bytes of a record from its source into `buffer`: from the host's
// memory (address form, process `hostPid`) or from the named shared memory the host
// made. A host whose memory cannot be read is logged with `...` and leaves a zeroed
// record (start-up goes on); a mapping that cannot be opened is logged with
// `mappingFailure` and answers false.
bool ReadLaunchRecord(const RecordSource& source, uint32_t hostPid, void* buffer, size_t size,
                      const char* mappingFailure);

// Stores the account record for the process and settles the account: a stored
// account (product key, shared key, common key) wins; without one the record's
// account is used and, when complete, saved to the product key and then the shared
// key. The password is saved in its stored form (the MD5 text), never as typed.
void StoreAuthInfo(const AuthInfo& record, uint32_t productId);
