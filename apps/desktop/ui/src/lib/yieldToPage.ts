// Gives the page back to the browser between two parts of a long piece of work, so that it
// draws and answers input in between. A message, not a timer: timers of a page in the
// background are slowed to one a second, and a message is delivered at once.

export function yieldToPage(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
