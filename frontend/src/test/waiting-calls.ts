// Calls of a strict stand-in for a launcher service in tests: every call is
// recorded and waits until the test answers it, unless the test set an
// answer for its method beforehand.

interface Waiting {
  resolve(value: unknown): void;
  reject(err: unknown): void;
}

export class WaitingCalls<Method extends string> {
  readonly calls: { method: Method; args: unknown[] }[] = [];
  // Answers given at once: a function's result, or its thrown error as a
  // failure.
  readonly answers: Partial<Record<Method, (...args: unknown[]) => unknown>> = {};
  private readonly waiting = new Map<Method, Waiting[]>();

  callsOf(method: Method): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  waitingOn(method: Method): number {
    return this.waiting.get(method)?.length ?? 0;
  }

  resolve(method: Method, value?: unknown): void {
    this.next(method).resolve(value);
  }

  reject(method: Method, err: unknown): void {
    this.next(method).reject(err);
  }

  private next(method: Method): Waiting {
    const w = this.waiting.get(method)?.shift();
    if (!w) throw new Error(`no ${method} call is waiting`);
    return w;
  }

  protected call<T>(method: Method, args: unknown[]): Promise<T> {
    this.calls.push({ method, args });
    const answer = this.answers[method];
    if (answer) {
      try {
        return Promise.resolve(answer(...args) as T);
      } catch (err) {
        return Promise.reject(err);
      }
    }
    return new Promise<T>((resolve, reject) => {
      const list = this.waiting.get(method) ?? [];
      list.push({ resolve: resolve as (v: unknown) => void, reject });
      this.waiting.set(method, list);
    });
  }
}
