export { call, CancelledError, isCancelled, type Call } from "./client";
export { onEvent } from "./events";
export { failureMessage, fieldErrors, messageOf, ownFailure, type FailureMessage, type FieldError } from "./errors";
export * from "./generated";
