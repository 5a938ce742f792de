; Presence marker of the Wareloom product and of its program channel.
