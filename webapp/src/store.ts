// A value that views can watch, and the hook that re-renders a view when a
// watched value changes.
import { useEffect, useState } from "preact/hooks";

export interface Watchable<T> {
  get(): T;
  listen(listener: () => void): () => void;
}

export function signalLike<T>(initial: T): Watchable<T> & { set(value: T): void } {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const l of listeners) l();
    },
    listen(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useWatch<T>(source: Watchable<T>): T {
  const [, setTick] = useState(0);
  useEffect(() => source.listen(() => setTick((n) => n + 1)), [source]);
  return source.get();
}
