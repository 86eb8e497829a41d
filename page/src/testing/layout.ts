// A layout double for jsdom, which lays nothing out: the test says how large
// a scroll area is and how tall each row is, and drives the things a browser
// does between two paints itself, one frame at a time: queued scroll events,
// animation frames, then size and visibility observations.
//
// Areas are the elements `isArea` picks; rows are the elements carrying
// `data-index`. An area's content height is the sum of its children's
// heights, a child's height being its inline style height or, for a row,
// its row height. Scroll positions are clamped to the content, as a browser
// clamps them, and every change of one fires one "scroll" event at the next
// frame.
import { act } from "react";

export type LayoutOptions = {
  isArea: (el: Element) => boolean;
  area: { width: number; height: number };
  rowHeight?: (el: HTMLElement) => number;
};

type Observed = { target: Element; last: string | null };

const MAX_ROUNDS = 20;

export type Layout = ReturnType<typeof installLayout>;

export function installLayout(options: LayoutOptions) {
  let area = { ...options.area };
  let rowHeight = options.rowHeight ?? (() => 56);
  const scrollTops = new WeakMap<Element, number>();
  const pendingScroll = new Set<Element>();
  let frameQueue = new Map<number, FrameRequestCallback>();
  let nextFrame = 1;
  let clock = 0;
  const resizeObservers = new Set<FakeResizeObserver>();
  const intersectionObservers = new Set<FakeIntersectionObserver>();
  const onScreen = new WeakMap<Element, boolean>();
  let documentHidden = false;

  const isRow = (el: Element) => el.hasAttribute("data-index");

  const heightOf = (el: Element): number => {
    if (options.isArea(el)) {
      return area.height;
    }
    if (el instanceof HTMLElement) {
      const styled = parseFloat(el.style.height);
      if (!Number.isNaN(styled)) {
        return styled;
      }
      if (isRow(el)) {
        return rowHeight(el);
      }
    }
    return 0;
  };

  const contentHeight = (el: Element): number => {
    let sum = 0;
    for (const child of Array.from(el.children)) {
      sum += heightOf(child);
    }
    return Math.max(sum, area.height);
  };

  const maxScroll = (el: Element) => Math.max(contentHeight(el) - area.height, 0);

  const setTop = (el: Element, value: number) => {
    const next = Math.min(Math.max(Math.round(value), 0), maxScroll(el));
    if ((scrollTops.get(el) ?? 0) !== next) {
      scrollTops.set(el, next);
      pendingScroll.add(el);
    }
  };

  const readTop = (el: Element) => {
    const stored = scrollTops.get(el) ?? 0;
    const max = maxScroll(el);
    if (stored > max) {
      // Content shrank under the position: the browser moves it back.
      scrollTops.set(el, max);
      pendingScroll.add(el);
      return max;
    }
    return stored;
  };

  const saved: Array<[object, string, PropertyDescriptor | undefined]> = [];
  const define = (target: object, name: string, descriptor: PropertyDescriptor) => {
    saved.push([target, name, Object.getOwnPropertyDescriptor(target, name)]);
    Object.defineProperty(target, name, { configurable: true, ...descriptor });
  };
  const proto = HTMLElement.prototype;
  define(proto, "clientHeight", {
    get(this: HTMLElement) {
      return options.isArea(this) ? area.height : 0;
    },
  });
  define(proto, "clientWidth", {
    get(this: HTMLElement) {
      return options.isArea(this) ? area.width : 0;
    },
  });
  define(proto, "offsetHeight", {
    get(this: HTMLElement) {
      return heightOf(this);
    },
  });
  define(proto, "offsetWidth", {
    get(this: HTMLElement) {
      return area.width;
    },
  });
  define(proto, "scrollHeight", {
    get(this: HTMLElement) {
      return options.isArea(this) ? contentHeight(this) : heightOf(this);
    },
  });
  define(proto, "scrollWidth", {
    get(this: HTMLElement) {
      return options.isArea(this) ? area.width : 0;
    },
  });
  define(proto, "scrollTop", {
    get(this: HTMLElement) {
      return options.isArea(this) ? readTop(this) : 0;
    },
    set(this: HTMLElement, value: number) {
      if (options.isArea(this)) {
        setTop(this, value);
      }
    },
  });
  define(proto, "scrollTo", {
    value(this: HTMLElement, a?: ScrollToOptions | number, b?: number) {
      const top = typeof a === "number" ? b : a?.top;
      if (top !== undefined && options.isArea(this)) {
        setTop(this, top);
      }
    },
  });

  // An observer is held here only while it observes something, as a
  // browser holds one only through its targets: the list stops watching its
  // scroll area with unobserve rather than disconnect, and an observer held
  // after that would keep the whole list it reports to alive.
  class FakeResizeObserver {
    readonly observed = new Map<Element, Observed>();
    constructor(readonly callback: ResizeObserverCallback) {}
    observe(target: Element) {
      if (!this.observed.has(target)) {
        this.observed.set(target, { target, last: null });
      }
      resizeObservers.add(this);
    }
    unobserve(target: Element) {
      this.observed.delete(target);
      if (this.observed.size === 0) {
        resizeObservers.delete(this);
      }
    }
    disconnect() {
      this.observed.clear();
      resizeObservers.delete(this);
    }
  }

  class FakeIntersectionObserver {
    readonly observed = new Map<Element, boolean | null>();
    constructor(readonly callback: IntersectionObserverCallback) {}
    observe(target: Element) {
      if (!this.observed.has(target)) {
        this.observed.set(target, null);
      }
      intersectionObservers.add(this);
    }
    unobserve(target: Element) {
      this.observed.delete(target);
      if (this.observed.size === 0) {
        intersectionObservers.delete(this);
      }
    }
    disconnect() {
      this.observed.clear();
      intersectionObservers.delete(this);
    }
    takeRecords() {
      return [];
    }
  }

  const win = window as unknown as Record<string, unknown>;
  const actEnvironment = (globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT;
  (globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;
  const globals = ["ResizeObserver", "IntersectionObserver", "requestAnimationFrame", "cancelAnimationFrame"] as const;
  const savedGlobals = globals.map((name) => [name, win[name]] as const);
  win.ResizeObserver = FakeResizeObserver;
  win.IntersectionObserver = FakeIntersectionObserver;
  win.requestAnimationFrame = (cb: FrameRequestCallback) => {
    const id = nextFrame++;
    frameQueue.set(id, cb);
    return id;
  };
  win.cancelAnimationFrame = (id: number) => {
    frameQueue.delete(id);
  };
  define(document, "visibilityState", { get: () => (documentHidden ? "hidden" : "visible") });
  define(document, "hidden", { get: () => documentHidden });

  // deliverResizes answers whether any observer was told of a change.
  const deliverResizes = (): boolean => {
    let any = false;
    for (const observer of [...resizeObservers]) {
      const entries: ResizeObserverEntry[] = [];
      for (const record of observer.observed.values()) {
        if (!record.target.isConnected) {
          continue;
        }
        const height = heightOf(record.target);
        const width = area.width;
        const sig = `${width}x${height}`;
        if (sig === record.last) {
          continue;
        }
        record.last = sig;
        const box = [{ blockSize: height, inlineSize: width }];
        entries.push({
          target: record.target,
          borderBoxSize: box,
          contentBoxSize: box,
          devicePixelContentBoxSize: box,
          contentRect: { x: 0, y: 0, top: 0, left: 0, width, height, right: width, bottom: height, toJSON: () => ({}) },
        } as unknown as ResizeObserverEntry);
      }
      if (entries.length > 0) {
        any = true;
        observer.callback(entries, observer as unknown as ResizeObserver);
      }
    }
    return any;
  };

  const deliverIntersections = () => {
    for (const observer of [...intersectionObservers]) {
      const entries: IntersectionObserverEntry[] = [];
      for (const [target, last] of observer.observed) {
        const now = onScreen.get(target) ?? false;
        if (now === last) {
          continue;
        }
        observer.observed.set(target, now);
        entries.push({ target, isIntersecting: now, intersectionRatio: now ? 1 : 0, time: clock } as unknown as IntersectionObserverEntry);
      }
      if (entries.length > 0) {
        observer.callback(entries, observer as unknown as IntersectionObserver);
      }
    }
  };

  // frame runs one frame: scroll events, animation frames, observations.
  const frame = () => {
    act(() => {
      clock += 16;
      const scrolled = [...pendingScroll];
      pendingScroll.clear();
      for (const el of scrolled) {
        el.dispatchEvent(new Event("scroll"));
      }
      const due = frameQueue;
      frameQueue = new Map();
      for (const cb of due.values()) {
        cb(clock);
      }
      for (let round = 0; round < MAX_ROUNDS && deliverResizes(); round += 1) {
        // Sizes settle within a frame, as a browser loops its observations.
      }
      deliverIntersections();
    });
  };

  const busy = () => frameQueue.size > 0 || pendingScroll.size > 0;

  return {
    frame,
    // settle runs frames until nothing waits for one (at most `limit`).
    settle(limit = 60) {
      frame();
      for (let i = 0; i < limit && busy(); i += 1) {
        frame();
      }
    },
    // scroll is the user moving an area to `top`, heard at the next frame.
    scroll(el: Element, top: number) {
      setTop(el, top);
      frame();
    },
    scrollTopOf: (el: Element) => readTop(el),
    maxScrollOf: (el: Element) => maxScroll(el),
    setRowHeight(fn: (el: HTMLElement) => number) {
      rowHeight = fn;
    },
    setArea(size: { width: number; height: number }) {
      area = { ...size };
    },
    setOnScreen(el: Element, on: boolean) {
      onScreen.set(el, on);
    },
    setDocumentHidden(hidden: boolean) {
      documentHidden = hidden;
      act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
    },
    pendingFrames: () => frameQueue.size,
    uninstall() {
      for (const [target, name, descriptor] of saved.reverse()) {
        if (descriptor === undefined) {
          delete (target as Record<string, unknown>)[name];
        } else {
          Object.defineProperty(target, name, descriptor);
        }
      }
      for (const [name, value] of savedGlobals) {
        if (value === undefined) {
          delete win[name];
        } else {
          win[name] = value;
        }
      }
      resizeObservers.clear();
      intersectionObservers.clear();
      (globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    },
  };
}
