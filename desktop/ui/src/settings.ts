// Values that the instance form falls back on.

/** The instance host the form offers while the backend has none. */
export const DEFAULT_INSTANCE_HOST = 'share.ombrik.app';
/** The example host name shown in the empty instance field. */
export const EXAMPLE_INSTANCE_HOST = 'instance.example.org';
