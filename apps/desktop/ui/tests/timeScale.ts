// How much longer than on an idle machine a test may wait: KESTRAVON_TEST_TIME_SCALE (a number,
// at least 1; 1 when unset or unreadable), the one setting that stretches every time limit of
// the suite, the backend's tests and CTest's included, for a machine slower or busier than
// usual.
const read = Number(process.env.KESTRAVON_TEST_TIME_SCALE ?? '');

export const timeScale = Number.isFinite(read) && read >= 1 && read <= 1000 ? read : 1;

// `ms` stretched by the time scale.
export function scaled(ms: number): number {
  return Math.round(ms * timeScale);
}
