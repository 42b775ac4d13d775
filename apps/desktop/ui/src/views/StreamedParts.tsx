// A long list of things drawn a part at a time: the first part at once, each next one when the
// end of what is drawn comes near the view, and parts far from the view kept at their height
// without their elements, so that no task of the page lays out the whole of a long document or
// listing, however far it is scrolled.

import { Component, type ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

/** Where the parts come from: each call of `next` gives the following part. */
export interface PartReader<T> {
  next(): T[];
  readonly done: boolean;
  /** The share read so far, from 0 to 1. */
  readonly share: number;
}

export type ElementRef = (element: Element | null) => void;

/** The box that scrolls `element` into view: what the end of what is drawn comes near. */
function scrollingParent(element: Element): Element | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return parent;
  }
  return null;
}

/** How far from the view a part stays drawn, and how near the end must come for the next part;
 *  the first is the larger, so that a part drawn for the end to come near stays drawn. */
const drawnMargin = '1600px 0px';
const nextPartMargin = '1200px 0px';

interface PartProps<T> {
  items: readonly T[];
  spacer?: number;
  element: ElementRef;
  draw: (items: readonly T[], spacer: number | undefined, element: ElementRef) => ComponentChildren;
  /** What the drawing depends on besides the items: a part is drawn again when one changes. */
  inputs: readonly unknown[];
}

/** One part: drawn once, and again only when it leaves or comes back near the view or an input
 *  of its drawing changes, not when a later part is added. */
class Part<T> extends Component<PartProps<T>> {
  shouldComponentUpdate(next: PartProps<T>) {
    const { items, spacer, inputs } = this.props;
    return (
      next.items !== items ||
      next.spacer !== spacer ||
      next.inputs.length !== inputs.length ||
      next.inputs.some((input, index) => input !== inputs[index])
    );
  }

  render() {
    return this.props.draw(this.props.items, this.props.spacer, this.props.element);
  }
}

/** One source's reading: its parts so far, the spacers of those left out, and their elements. */
interface Reading<T> {
  source: unknown;
  reader: PartReader<T>;
  parts: T[][];
  spacers: Map<number, number>;
  elements: Map<Element, number>;
  /** Each part's ref, made once so that a part is not drawn again for a new callback. */
  refs: ElementRef[];
  observer?: IntersectionObserver;
}

function startReading<T>(source: unknown, start: () => PartReader<T>): Reading<T> {
  const reader = start();
  return { source, reader, parts: [reader.next()], spacers: new Map(), elements: new Map(), refs: [] };
}

function partRef<T>(reading: Reading<T>, index: number): ElementRef {
  let held: Element | null = null;
  reading.refs[index] ??= (element) => {
    if (held) {
      reading.elements.delete(held);
      reading.observer?.unobserve(held);
    }
    held = element;
    if (element) {
      reading.elements.set(element, index);
      reading.observer?.observe(element);
    }
  };
  return reading.refs[index];
}

export interface StreamedPartsProps<T> {
  /** What is read; another value starts the reading over. */
  source: unknown;
  start: () => PartReader<T>;
  /** Draws one part as one element that takes `element` as its ref: with `spacer` set, the
   *  part is far from the view and draws in its place what keeps that height. */
  draw: (items: readonly T[], spacer: number | undefined, element: ElementRef) => ComponentChildren;
  inputs?: readonly unknown[];
  /** The height that keeps a drawn part's place when it is left out, or none to keep it drawn. */
  spacerFor: (element: Element, items: readonly T[]) => number | undefined;
  /** What stands after the parts while more is to come; it takes `element` as its ref. */
  drawEnd: (share: number, element: ElementRef) => ComponentChildren;
}

const noInputs: readonly unknown[] = [];

export function StreamedParts<T>({ source, start, draw, inputs = noInputs, spacerFor, drawEnd }: StreamedPartsProps<T>) {
  const [reading, setReading] = useState(() => startReading(source, start));
  const [, setDrawn] = useState(0);
  const end = useRef<Element | null>(null);
  let current = reading;
  if (current.source !== source) {
    current = startReading(source, start);
    setReading(current);
  }
  const { reader, parts, spacers } = current;
  const done = reader.done;

  // The observers start as soon as the parts are in the page, not after a frame: a page in
  // the background may not draw one for long.
  // Parts that leave the view's neighbourhood give up their elements; parts that come back
  // draw them again.
  useLayoutEffect(() => {
    const [first] = current.elements.keys();
    if (!first) return undefined;
    const observer = new IntersectionObserver(
      (seen) => {
        let changed = false;
        for (const entry of seen) {
          const index = current.elements.get(entry.target);
          if (index === undefined) continue;
          if (entry.isIntersecting) {
            changed = current.spacers.delete(index) || changed;
          } else if (!current.spacers.has(index) && !entry.target.contains(document.activeElement)) {
            // A part that holds the focus stays drawn, so that the focus is not lost with it.
            const height = spacerFor(entry.target, current.parts[index]);
            if (height !== undefined) {
              current.spacers.set(index, height);
              changed = true;
            }
          }
        }
        if (changed) setDrawn((count) => count + 1);
      },
      { root: scrollingParent(first), rootMargin: drawnMargin },
    );
    current.observer = observer;
    for (const element of current.elements.keys()) observer.observe(element);
    return () => {
      observer.disconnect();
      if (current.observer === observer) current.observer = undefined;
    };
  }, [current]);

  useLayoutEffect(() => {
    const marker = end.current;
    if (done || !marker) return undefined;
    let stopped = false;
    const observer = new IntersectionObserver(
      (seen) => {
        if (stopped || !seen.some((entry) => entry.isIntersecting)) return;
        // One part per notice; the observer tells again while the end is still near.
        parts.push(reader.next());
        observer.disconnect();
        setDrawn((count) => count + 1);
      },
      { root: scrollingParent(marker), rootMargin: nextPartMargin },
    );
    observer.observe(marker);
    return () => {
      stopped = true;
      observer.disconnect();
    };
  });
  const marker = (element: Element | null) => {
    end.current = element;
  };
  return (
    <>
      {parts.map((items, index) => (
        <Part<T>
          key={index}
          items={items}
          spacer={spacers.get(index)}
          element={partRef(current, index)}
          draw={draw}
          inputs={inputs}
        />
      ))}
      {!done && drawEnd(reader.share, marker)}
    </>
  );
}
