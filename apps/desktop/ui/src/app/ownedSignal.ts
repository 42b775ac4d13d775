// A signal that only its owning module writes: the module hands the signal out read-only and
// exports the setter, so every write goes through the one place that owns it.

import { signal, type ReadonlySignal } from '@preact/signals';

export function ownedSignal<T>(initial: T): [ReadonlySignal<T>, (value: T) => void] {
  const owned = signal(initial);
  return [
    owned,
    (value: T) => {
      owned.value = value;
    },
  ];
}
