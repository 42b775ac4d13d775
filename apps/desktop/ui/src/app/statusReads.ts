// The numbering of status reads. Every read of the status takes a number when it is sent;
// an answer older than the newest one applied is dropped, so a slow read cannot overwrite a
// newer one. The poll, the sync controls, saving a setup and the documents' check for a
// sync of the page's own all number their reads here.

export function createStatusReads() {
  let statusReadsIssued = 0;
  let newestStatusReadApplied = 0;

  function beginStatusRead(): number {
    statusReadsIssued += 1;
    return statusReadsIssued;
  }

  /** The number of the last status read issued. */
  function lastStatusRead(): number {
    return statusReadsIssued;
  }

  /** Takes an answer of read `sequence` if no newer read was applied before it. */
  function claimStatusRead(sequence: number): boolean {
    if (sequence < newestStatusReadApplied) return false;
    newestStatusReadApplied = sequence;
    return true;
  }

  /** No read newer than `sequence` has been applied since it was claimed. */
  function stillNewest(sequence: number): boolean {
    return sequence >= newestStatusReadApplied;
  }

  return { beginStatusRead, lastStatusRead, claimStatusRead, stillNewest };
}

export type StatusReads = ReturnType<typeof createStatusReads>;
